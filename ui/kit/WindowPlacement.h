#pragma once

#include <QRect>
#include <QScreen>
#include <QWidget>

// Puts a window in the bottom-right corner of its screen's work area, as notices sit
// beside the tray; its size stays as it is.
inline void MoveToWorkAreaCorner(QWidget* window)
{
    QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = window->frameGeometry().size();
    window->move(area.right() + 1 - size.width(), area.bottom() + 1 - size.height());
}
