#pragma once

#include <QAbstractButton>
#include <QTest>
#include <QWidget>

// Finds a dialog's controls by their ids (object names) and works them as a person would.
namespace test {

template <typename Control> Control* Find(QWidget* dialog, const char* id)
{
    auto* control = dialog->findChild<Control*>(QString::fromLatin1(id));
    if (!control)
        qFatal("no control %s", id);
    return control;
}

// A check box or radio button takes clicks on its indicator and text only, which need not
// reach the middle of a stretched control.
inline void Click(QAbstractButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
}

} // namespace test
