#pragma once

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace test {

// Not blank: many colours, and dark pixels where text was drawn.
inline bool LooksDrawn(const QImage& image)
{
    QSet<QRgb> colours;
    int dark = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            colours.insert(pixel);
            dark += qGray(pixel) < 100 ? 1 : 0;
        }
    }
    return colours.size() > 20 && dark > 50;
}

// Saves what the widget shows as a PNG in the build tree's screenshot folder.
inline QString SaveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(QEL_SCREENSHOT_DIR);
    const QString path = QStringLiteral(QEL_SCREENSHOT_DIR "/") + name;
    widget->grab().save(path);
    return path;
}

// The visible labels and buttons whose one-line text needs more room than the widget has.
inline QStringList ClippedTexts(QWidget* window)
{
    QStringList clipped;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible())
            continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap())
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        if (!text.isEmpty() && widget->sizeHint().width() > widget->width())
            clipped << QStringLiteral("%1 (needs %2, has %3)")
                           .arg(text)
                           .arg(widget->sizeHint().width())
                           .arg(widget->width());
    }
    return clipped;
}

} // namespace test
