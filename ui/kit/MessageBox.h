#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

// Every message the client shows goes through here, so that tests can read it and pick
// the answer instead of a person.
namespace MessageBox {

using Hook =
    std::function<QMessageBox::StandardButton(const QString& caption, const QString& text)>;

QMessageBox::StandardButton Show(QWidget* owner, const QString& caption, const QString& text,
                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                 QMessageBox::Icon icon = QMessageBox::Information);

// While set, Show calls the hook and shows nothing.
void SetHook(Hook hook);

} // namespace MessageBox
