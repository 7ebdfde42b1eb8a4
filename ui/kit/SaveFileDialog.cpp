/*
 * Asks for a file name to save to, through a Qt save dialog or, while a hook is set, through the
 * hook, which is given only the proposed name.
 */
#include "ui/kit/SaveFileDialog.h"

#include <QFileDialog>

namespace {

SaveFileDialog::Hook& CurrentHook()
{
    static SaveFileDialog::Hook hook;
    return hook;
}

} // namespace

namespace SaveFileDialog {

QString GetSaveFileName(QWidget* owner, const QString& proposedName, const QString& filter,
                        const QString& defaultSuffix)
{
    if (CurrentHook())
        return CurrentHook()(proposedName);
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(proposedName);
    // An empty name means the dialog was cancelled.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

void SetHook(Hook hook)
{
    CurrentHook() = std::move(hook);
}

} // namespace SaveFileDialog
