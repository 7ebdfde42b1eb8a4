/*
 * A clickable label that draws its own text in one of three colours, picked from its hover and
 * visited state, and opens its target on a left release inside it. Enter, leave and move events
 * keep the hover flag. The press is accepted so that the release arrives here, and the release
 * calls Open. Open uses the process-wide opener when one is set, otherwise the desktop services,
 * and shows a message when opening fails.
 */
#include "ui/kit/CHyperLink.h"

#include "ui/kit/MessageBox.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

namespace {

CHyperLink::Opener& CurrentOpener()
{
    // Shared by every link in the process; empty until SetOpener fills it.
    static CHyperLink::Opener opener;
    return opener;
}

} // namespace

CHyperLink::CHyperLink(QWidget* parent) : CHyperLink(QString(), parent) {}

CHyperLink::CHyperLink(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    // The click opens the target; the text is never markup with links of its own.
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
}

void CHyperLink::SetLink(const QString& target, const QColor& normal, const QColor& visited,
                         const QColor& hover, bool underline)
{
    m_strTarget = target;
    m_crNormal = normal;
    m_crVisited = visited;
    m_crHover = hover;
    m_bUnderline = underline;
    update();
}

QColor CHyperLink::TextColour() const
{
    // Visited wins, so an opened link keeps that colour even under the pointer.
    if (m_bVisited)
        return m_crVisited;
    return m_bHover ? m_crHover : m_crNormal;
}

void CHyperLink::SetOpener(Opener opener)
{
    CurrentOpener() = std::move(opener);
}

void CHyperLink::enterEvent(QEnterEvent* event)
{
    SetHover(true);
    QLabel::enterEvent(event);
}

void CHyperLink::leaveEvent(QEvent* event)
{
    SetHover(false);
    QLabel::leaveEvent(event);
}

void CHyperLink::mouseMoveEvent(QMouseEvent* event)
{
    // Mouse tracking makes moves arrive with no button held.
    SetHover(rect().contains(event->position().toPoint()));
    QLabel::mouseMoveEvent(event);
}

// Taken, so that the release that opens the link comes here too.
void CHyperLink::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the label opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Open();
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void CHyperLink::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    QFont linkFont = font();
    linkFont.setUnderline(m_bUnderline);
    painter.setFont(linkFont);
    painter.setPen(TextColour());
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    painter.drawText(area, int(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0), text());
}

void CHyperLink::SetHover(bool hover)
{
    // Every mouse move calls this, so only a real change repaints.
    if (m_bHover == hover)
        return;
    m_bHover = hover;
    update();
}

void CHyperLink::Open()
{
    const QUrl url = QUrl::fromUserInput(m_strTarget);
    const bool opened = CurrentOpener() ? CurrentOpener()(url) : QDesktopServices::openUrl(url);
    if (!opened)
        MessageBox::Show(window(), QStringLiteral("QelClient"),
                         tr("提供的超级链接或者制定的文件无法执行"));
    // Marked visited even when opening failed.
    m_bVisited = true;
    update();
}
