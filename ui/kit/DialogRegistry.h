#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class CCommonDlg;

// The client's modal dialogs that are running: one per template, and all of them hidden
// while the client is locked.
class DialogRegistry
{
public:
    static DialogRegistry& Instance();

    bool IsOpen(int templateId) const;
    void BringToFront(int templateId);
    // Appends the dialog unless one of its template is registered already.
    void Add(CCommonDlg* dialog);
    void Remove(CCommonDlg* dialog);
    void HideAll();
    void ShowAll();

private:
    QList<CCommonDlg*> m_dialogs;
    // The dialogs' own windows that HideAll hid, for ShowAll.
    QList<QPointer<QWidget>> m_hiddenChildren;
};
