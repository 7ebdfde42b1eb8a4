/*
 * Holds the running CCommonDlg dialogs, at most one per template id, since Add skips a template
 * already held; DoModal adds and removes its dialog around its loop. HideAll hides each dialog and
 * its visible own windows. ShowAll shows them again and skips windows destroyed meanwhile.
 */
#include "ui/kit/DialogRegistry.h"

#include "ui/kit/CCommonDlg.h"

#include <utility>

DialogRegistry& DialogRegistry::Instance()
{
    static DialogRegistry registry;
    return registry;
}

bool DialogRegistry::IsOpen(int templateId) const
{
    for (const CCommonDlg* dialog : m_dialogs)
        if (dialog->GetTemplateId() == templateId)
            return true;
    return false;
}

void DialogRegistry::BringToFront(int templateId)
{
    for (CCommonDlg* dialog : m_dialogs) {
        if (dialog->GetTemplateId() == templateId) {
            dialog->raise();
            dialog->activateWindow();
        }
    }
}

void DialogRegistry::Add(CCommonDlg* dialog)
{
    if (!IsOpen(dialog->GetTemplateId()))
        m_dialogs.append(dialog);
}

void DialogRegistry::Remove(CCommonDlg* dialog)
{
    m_dialogs.removeOne(dialog);
}

void DialogRegistry::HideAll()
{
    for (CCommonDlg* dialog : m_dialogs) {
        // A dialog's own windows (a message box it asks with) do not go with it by themselves.
        for (QWidget* child : dialog->findChildren<QWidget*>())
            if (child->isWindow() && child->isVisible()) {
                child->hide();
                m_hiddenChildren.append(child);
            }
        dialog->hide();
    }
}

void DialogRegistry::ShowAll()
{
    for (CCommonDlg* dialog : m_dialogs)
        dialog->show();
    // Emptied by exchange before showing, so a second ShowAll shows no window twice; dialogs come
    // first so their windows can go above them.
    for (const QPointer<QWidget>& child : std::exchange(m_hiddenChildren, {}))
        if (child) {
            // Above its dialog, where it was.
            child->show();
            child->raise();
        }
}
