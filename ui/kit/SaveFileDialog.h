#pragma once

#include <QString>
#include <functional>

class QWidget;

// The save-file dialog of the tools' "save" buttons, behind a hook so that tests choose
// the file instead of a person.
namespace SaveFileDialog {

using Hook = std::function<QString(const QString& proposedName)>;

// The chosen path, or empty when cancelled. Asks before replacing a file.
QString GetSaveFileName(QWidget* owner, const QString& proposedName, const QString& filter,
                        const QString& defaultSuffix);

// While set, GetSaveFileName returns what the hook returns and shows nothing.
void SetHook(Hook hook);

} // namespace SaveFileDialog
