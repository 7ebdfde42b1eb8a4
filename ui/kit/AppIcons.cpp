/*
 * Draws the client's globe icons with QPainter instead of loading image files. Make calls Draw
 * once for each of six sizes from 16 to 64 pixels and gathers the pixmaps into one QIcon; Online
 * and Offline differ only in the flag passed down, and Application returns the online icon.
 */
#include "ui/kit/AppIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A globe with a check-mark badge: blue and green online, grey with a red slash offline.
QPixmap Draw(int size, bool online)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Every coordinate and pen width is a fraction of s, so each size is the same picture; at 32
    // pixels the globe is a 24.32-pixel circle starting at 1.92.
    const qreal s = size;
    const QColor globe = online ? QColor(0x2f, 0x6d, 0xb5) : QColor(0x8a, 0x8f, 0x96);
    p.setPen(QPen(globe.darker(130), s / 24));
    p.setBrush(globe);
    const QRectF ball(s * 0.06, s * 0.06, s * 0.76, s * 0.76);
    p.drawEllipse(ball);
    p.setPen(QPen(QColor(255, 255, 255, 170), s / 28));
    p.setBrush(Qt::NoBrush);
    // Narrowed by 0.22·s on each side, the ellipse draws a meridian inside the globe.
    p.drawEllipse(ball.adjusted(s * 0.22, 0, -s * 0.22, 0));
    p.drawLine(QPointF(ball.left(), ball.center().y()), QPointF(ball.right(), ball.center().y()));
    p.drawLine(QPointF(ball.center().x(), ball.top()), QPointF(ball.center().x(), ball.bottom()));

    // The badge overlaps the globe's lower right, from 0.48·s to 0.98·s, just inside the pixmap.
    const QRectF badge(s * 0.48, s * 0.48, s * 0.5, s * 0.5);
    p.setPen(QPen(Qt::white, s / 20));
    p.setBrush(online ? QColor(0x2e, 0xa0, 0x44) : QColor(0xc6, 0x28, 0x28));
    p.drawEllipse(badge);
    // One thick round-capped white pen serves both the tick and the cross.
    p.setPen(QPen(Qt::white, s / 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (online) {
        QPainterPath tick;
        tick.moveTo(badge.left() + badge.width() * 0.25, badge.top() + badge.height() * 0.52);
        tick.lineTo(badge.left() + badge.width() * 0.43, badge.top() + badge.height() * 0.70);
        tick.lineTo(badge.left() + badge.width() * 0.76, badge.top() + badge.height() * 0.32);
        p.drawPath(tick);
    } else {
        // Inset by 0.28 of the badge on each side, the cross spans its middle 44 percent.
        const QRectF bar = badge.adjusted(badge.width() * 0.28, badge.height() * 0.28,
                                          -badge.width() * 0.28, -badge.height() * 0.28);
        p.drawLine(bar.topLeft(), bar.bottomRight());
        p.drawLine(bar.topRight(), bar.bottomLeft());
    }
    return pixmap;
}

QIcon Make(bool online)
{
    QIcon icon;
    // QIcon picks the pixmap nearest the requested size, so each listed size is drawn sharp rather
    // than scaled.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(Draw(size, online));
    return icon;
}

} // namespace

namespace AppIcons {

QIcon Application()
{
    return Online();
}

// Drawn on each call: pixmaps must not outlive the application object.
QIcon Online()
{
    return Make(true);
}

QIcon Offline()
{
    return Make(false);
}

} // namespace AppIcons
