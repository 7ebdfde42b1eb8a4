#pragma once

#include <QDialog>

class QHBoxLayout;
class QPushButton;

// Template ids of the client's dialogs.
namespace DialogId {
inline constexpr int About = 100;
inline constexpr int Login = 102;
inline constexpr int Main = 129;
inline constexpr int NewVersion = 131;
inline constexpr int ServerSetting = 132;
inline constexpr int InputPassword = 134;
inline constexpr int Log = 144;
inline constexpr int UpnpSetting = 148;
inline constexpr int IpMonitor = 167;
inline constexpr int RouteTrace = 169;
inline constexpr int Ping = 170;
} // namespace DialogId

// Base of the client's modal dialogs: one running instance per template, and a modal run
// that outlives being hidden (a locked client hides its dialogs and shows them again).
class CCommonDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CCommonDlg(QWidget* parent = nullptr);

    virtual int GetTemplateId() const = 0;

    // The dialog's result, or kAlreadyOpen at once when a dialog of the same template is
    // running already, which is brought to the front instead.
    int DoModal();

    static constexpr int kAlreadyOpen = 2;

protected:
    // Icon and skin look; every dialog calls this first in its set-up.
    void InitCommonDialog();
    // The "确定" (default) and "取消" buttons, right-aligned in a row of their own.
    QHBoxLayout* OkCancelRow(QPushButton*& ok, QPushButton*& cancel);

    // A control named by its resource id, so that the skin and tests find it by that id.
    template <typename Control> static Control* Make(const char* id, QWidget* parent)
    {
        auto* control = new Control(parent);
        control->setObjectName(QString::fromLatin1(id));
        return control;
    }
};
