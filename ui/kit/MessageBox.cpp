#include "ui/kit/MessageBox.h"

#include <QEventLoop>

namespace {

MessageBox::Hook& CurrentHook()
{
    static MessageBox::Hook hook;
    return hook;
}

} // namespace

namespace MessageBox {

QMessageBox::StandardButton Show(QWidget* owner, const QString& caption, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::Icon icon)
{
    if (CurrentHook())
        return CurrentHook()(caption, text);
    QMessageBox box(icon, caption, text, buttons, owner);
    // Texts may come from the server: shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    // Not application modal: the tray icon must still answer. QDialog::exec would end when
    // a locked client hides the box with its owner; this loop waits for an answer.
    box.setWindowModality(Qt::WindowModal);
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
    box.show();
    loop.exec(QEventLoop::DialogExec);
    return static_cast<QMessageBox::StandardButton>(box.result());
}

void SetHook(Hook hook)
{
    CurrentHook() = std::move(hook);
}

} // namespace MessageBox
