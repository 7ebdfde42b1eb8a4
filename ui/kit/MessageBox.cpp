#include "ui/kit/MessageBox.h"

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
    // Not application modal: the tray icon must still answer.
    box.setWindowModality(Qt::WindowModal);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetHook(Hook hook)
{
    CurrentHook() = std::move(hook);
}

} // namespace MessageBox
