/*
 * Paints the account's domain rows by hand and keeps a renewal button and a permission button per
 * row as child widgets over the painted text. SetData stores the status, reloads the allowed names
 * from the settings and sorts the domains in place. It then rebuilds the buttons, resets the
 * scroll bar and places the buttons, in that order, because placing needs both the buttons and the
 * scroll position. The scroll bar's value is the index of the first shown row. A permission click
 * writes the allowed list back to the settings and emits domainsChanged only on a grant.
 */
#include "ui/session/CDomainListWnd.h"

#include "config/ClientSettings.h"
#include "config/ProductInfo.h"
#include "ddns/SessionStatus.h"
#include "ui/kit/SkinEngine.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>

// kRed marks near or past expiry and domains also resolved elsewhere; kGrey marks a domain this
// machine may not resolve.
const QColor CDomainListWnd::kTextColour(0, 0, 0);
const QColor CDomainListWnd::kRed(255, 0, 0);
const QColor CDomainListWnd::kGrey(89, 89, 89);
const QColor CDomainListWnd::kSeparator(234, 234, 234);

namespace {

constexpr int kIconSize = 32;
constexpr int kSecondsPerDay = 24 * 60 * 60;

// Column edges of a row.
constexpr int kNameLeft = 40;
// The expiry column runs from 240 to 380. The permission text runs from 380 to 500, or to the
// scroll bar's left edge when that is nearer.
constexpr int kExpiryLeft = 240;
constexpr int kPermissionLeft = 380;
constexpr int kPermissionRight = 500;

// Renewal button: wider than the column leaves so that its text fits, in English too; it
// still ends left of the permission column.
constexpr QRect kRenewRect(330, 25, 46, 20);
// The permission text takes the top 25 pixels of a row, so the box sits below it, from y 25 to 48
// within the row.
constexpr QRect kCheckRect(380, 25, 80, 23);

// One opener serves every list window because SetOpener is static. An empty opener means the
// desktop's URL handler is used.
CDomainListWnd::Opener& CurrentOpener()
{
    static CDomainListWnd::Opener opener;
    return opener;
}

// Sizes by pixels, so text heights match the row layout, which is fixed in pixels.
QFont PixelFont(const QFont& base, int pixels)
{
    QFont font = base;
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

// The permission button's face: a ticked box when allowed, an empty one when not.
QIcon CheckIcon(bool ticked)
{
    constexpr int size = 16;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Green border when ticked, grey when not. The 1.5-pixel inset keeps the stroke inside the
    // 16-pixel pixmap.
    p.setPen(QPen(ticked ? QColor(0x1e, 0x7a, 0x32) : QColor(0x80, 0x80, 0x80), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(1.5, 1.5, size - 3, size - 3), 2, 2);
    if (ticked) {
        p.setPen(QPen(QColor(0x1e, 0x9a, 0x3c), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(4, 8.5);
        tick.lineTo(7, 11.5);
        tick.lineTo(12.5, 4.5);
        p.drawPath(tick);
    }
    return QIcon(pixmap);
}

} // namespace

CDomainListWnd::CDomainListWnd(ClientSettings& settings, QWidget* parent)
    : QWidget(parent), m_settings(settings)
{
    // Object name 10000 is the window's id; its buttons take ids from kFirstButtonId (10001)
    // upwards.
    setObjectName(QStringLiteral("10000"));
    setWindowTitle(tr("域名列表"));
    // The paint event fills the whole rect white first, so Qt does not need to clear the
    // background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_pScrollBar = new QScrollBar(Qt::Vertical, this);
    m_pScrollBar->hide();
    // Only user scrolling arrives here, because SetUpScrollBar blocks the bar's signals while it
    // resets the bar.
    connect(m_pScrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        m_nScrollPos = value;
        PlaceButtons();
        update();
    });
    SkinEngine::Instance().SkinWindow(this, 1);
}

void CDomainListWnd::SetClock(std::function<QDateTime()> now)
{
    m_now = std::move(now);
    update();
}

QDateTime CDomainListWnd::Now() const
{
    return m_now ? m_now() : QDateTime::currentDateTime();
}

void CDomainListWnd::SetOpener(Opener opener)
{
    CurrentOpener() = std::move(opener);
}

std::optional<QDateTime> CDomainListWnd::ExpiryTime(const std::string& expiry)
{
    // Needs exactly three integer parts, so text with a trailing time or an extra dash is
    // unreadable.
    const QStringList parts = QString::fromStdString(expiry).trimmed().split(QLatin1Char('-'));
    if (parts.size() != 3)
        return std::nullopt;
    int numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // QDate rejects days past the end of the month, so a 31st in a 30-day month yields none
    // instead of rolling over.
    const QDate date(numbers[0], numbers[1], numbers[2]);
    if (!date.isValid())
        return std::nullopt;
    // Uses the last second of the day, so a domain counts as unexpired for the whole of its expiry
    // day.
    return QDateTime(date, QTime(23, 59, 59));
}

bool CDomainListWnd::IsExpired(const DomainInfo& domain, const QDateTime& now)
{
    const std::optional<QDateTime> expiry = ExpiryTime(domain.expiry);
    // An empty or unreadable date never counts as expired.
    return expiry && now > *expiry;
}

CDomainListWnd::ExpiryText CDomainListWnd::ExpiryLines(const DomainInfo& domain,
                                                       const QDateTime& now)
{
    ExpiryText lines;
    // Level 0 is a free domain: it gets one line, with no date and no time left.
    if (domain.level == 0) {
        lines.free = true;
        lines.first = {tr("免费域名"), kTextColour};
        return lines;
    }
    lines.first = {tr("到期时间: ") + QString::fromStdString(domain.expiry), kTextColour};
    // An empty or unreadable date still shows the label line, but with no second line.
    if (domain.expiry.empty())
        return lines;
    const std::optional<QDateTime> expiry = ExpiryTime(domain.expiry);
    if (!expiry)
        return lines;
    if (now > *expiry) {
        lines.second = Line{tr("已过期"), kRed};
        return lines;
    }
    // A part day counts as none, but the last day still shows as one left.
    const qint64 days = std::max<qint64>(now.secsTo(*expiry) / kSecondsPerDay, 1);
    // 29 days left shows in red and 30 days does not, since the test is strictly below kWarnDays.
    lines.second = Line{tr("还有%1天过期").arg(days), days < kWarnDays ? kRed : kTextColour};
    return lines;
}

CDomainListWnd::Line CDomainListWnd::PermissionText(const DomainInfo& domain, bool allowed)
{
    // The order of checks matters. A domain that is not allowed shows grey even if it also
    // resolves elsewhere. Only an allowed domain can be flagged red for resolving elsewhere.
    if (!allowed)
        return {tr("不允许在本机解析"), kGrey};
    if (!domain.alsoOn.empty())
        return {tr("同时在%1上解析").arg(QString::fromStdString(domain.alsoOn)), kRed};
    return {tr("允许在本机解析"), kTextColour};
}

QString CDomainListWnd::RenewalText(const DomainInfo& domain, const QDateTime& now)
{
    // An expired domain is offered renewal and any other an extension. An unreadable date counts
    // as not expired.
    return IsExpired(domain, now) ? tr("续费") : tr("延期");
}

QUrl CDomainListWnd::RenewalUrl(const DomainInfo& domain)
{
    // For example, domain foo.example at level 2 appends
    // member/client_submit.php?domain=foo.example&level=2 to the web base.
    return QUrl(QString::fromLatin1(ProductInfo::kWebBaseUrl) +
                QStringLiteral("member/client_submit.php?domain=%1&level=%2")
                    .arg(QString::fromStdString(domain.name))
                    .arg(domain.level));
}

CDomainListWnd::StatusIcon CDomainListWnd::IconOf(const DomainInfo& domain, bool allowed)
{
    // Not resolving here outranks permission: the red cross shows whether or not the name is
    // allowed.
    if (!domain.resolvesHere)
        return StatusIcon::NotHere;
    return allowed ? StatusIcon::Allowed : StatusIcon::NotAllowed;
}

QPixmap CDomainListWnd::DrawStatusIcon(StatusIcon icon)
{
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor green(0x2e, 0xa0, 0x44);
    const QPen mark(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Each icon is drawn into a transparent 32-pixel pixmap: a red disc with a white cross, a
    // green disc with a white tick, or a green triangle with a white exclamation mark.
    switch (icon) {
    case StatusIcon::NotHere:
        p.setPen(QPen(QColor(0xa0, 0x18, 0x18), 1));
        p.setBrush(QColor(0xd9, 0x2b, 0x2b));
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setPen(mark);
        p.drawLine(QPointF(10.5, 10.5), QPointF(21.5, 21.5));
        p.drawLine(QPointF(21.5, 10.5), QPointF(10.5, 21.5));
        break;
    case StatusIcon::Allowed: {
        p.setPen(QPen(green.darker(130), 1));
        p.setBrush(green);
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setPen(mark);
        QPainterPath tick;
        tick.moveTo(9, 16.5);
        tick.lineTo(14, 21.5);
        tick.lineTo(23, 11);
        p.drawPath(tick);
        break;
    }
    case StatusIcon::NotAllowed: {
        QPainterPath triangle;
        triangle.moveTo(16, 3);
        triangle.lineTo(30, 28);
        triangle.lineTo(2, 28);
        triangle.closeSubpath();
        p.setPen(QPen(green.darker(130), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(green);
        p.drawPath(triangle);
        p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(16, 11), QPointF(16, 19));
        p.drawPoint(QPointF(16, 24));
        break;
    }
    }
    return pixmap;
}

void CDomainListWnd::Order(std::vector<DomainInfo>& domains,
                           const std::vector<std::string>& allowed)
{
    // Does a linear search on every comparison, matching names exactly.
    const auto isAllowed = [&allowed](const DomainInfo& d) {
        return std::find(allowed.begin(), allowed.end(), d.name) != allowed.end();
    };
    // stable_sort keeps the incoming order among rows that are equal on all keys. Two unreadable
    // dates compare equal, which keeps the comparator a strict weak ordering.
    std::stable_sort(domains.begin(), domains.end(), [&](const DomainInfo& a, const DomainInfo& b) {
        const bool allowedA = isAllowed(a);
        const bool allowedB = isAllowed(b);
        if (allowedA != allowedB)
            return allowedA;
        if (a.level != b.level)
            return a.level > b.level;
        const std::optional<QDateTime> expiryA = ExpiryTime(a.expiry);
        const std::optional<QDateTime> expiryB = ExpiryTime(b.expiry);
        // For example, two allowed level-2 rows with readable dates are ordered earlier expiry
        // first.
        if (expiryA && expiryB)
            return *expiryA < *expiryB;
        // A readable date goes before an unreadable one.
        return expiryA.has_value() && !expiryB.has_value();
    });
}

bool CDomainListWnd::IsAllowed(const std::string& name) const
{
    return std::find(m_allowed.begin(), m_allowed.end(), name) != m_allowed.end();
}

void CDomainListWnd::LoadAllowed()
{
    // Rebuilt from the settings on every call, so the list reflects what is stored now.
    m_allowed.clear();
    const int count = m_settings.GetDomainCount();
    for (int i = 0; i < count; ++i)
        m_allowed.push_back(m_settings.GetDomain(i));
}

void CDomainListWnd::SetData(SessionStatus* status)
{
    m_pStatus = status;
    LoadAllowed();
    // A null status is accepted; the list then has no rows, no buttons and a hidden scroll bar.
    if (m_pStatus)
        Order(m_pStatus->domains, m_allowed);
    RebuildButtons();
    SetUpScrollBar();
    PlaceButtons();
    update();
}

void CDomainListWnd::SkinCheck(QPushButton* button, bool allowed)
{
    button->setIcon(CheckIcon(allowed));
    // The role BtnCheck or BtnNoCheck lets the style sheet style the two states differently,
    // alongside the drawn box.
    SkinEngine::Instance().SkinControl(
        button, allowed ? QStringLiteral("BtnCheck") : QStringLiteral("BtnNoCheck"),
        QStringLiteral("Dialog"));
}

void CDomainListWnd::RebuildButtons()
{
    // The old buttons may be inside their own click (a permission change refreshes the
    // panel), so they go later; renamed, they no longer answer to their ids.
    for (const RowButtons& row : m_buttons) {
        for (QPushButton* button : {row.renew, row.check}) {
            if (!button)
                continue;
            button->hide();
            button->setObjectName(QString());
            button->deleteLater();
        }
    }
    m_buttons.clear();
    if (!m_pStatus)
        return;

    // Ids run on across rows and skip absent renewal buttons. For a paid row followed by a free
    // row, the first row's buttons get 10001 and 10002 and the second row's check gets 10003.
    int id = kFirstButtonId;
    // Takes one clock reading for all rows, so every renewal label is judged against the same
    // moment.
    const QDateTime current = Now();
    for (int row = 0; row < static_cast<int>(m_pStatus->domains.size()); ++row) {
        const DomainInfo& domain = m_pStatus->domains[static_cast<size_t>(row)];
        RowButtons buttons;
        // Free domains get no renewal button, so that row's renew pointer stays null.
        if (domain.level != 0) {
            buttons.renew = new QPushButton(RenewalText(domain, current), this);
            buttons.renew->setObjectName(QString::number(id++));
            buttons.renew->setCursor(Qt::PointingHandCursor);
            buttons.renew->setFocusPolicy(Qt::NoFocus);
            SkinEngine::Instance().SkinControl(buttons.renew, QStringLiteral("BtnUrl"),
                                               QStringLiteral("Dialog"));
            // Each lambda captures its row index, so the buttons must be rebuilt whenever the
            // domains' order or count changes.
            connect(buttons.renew, &QPushButton::clicked, this,
                    [this, row] { OnRenewClicked(row); });
        }
        buttons.check = new QPushButton(this);
        buttons.check->setObjectName(QString::number(id++));
        buttons.check->setCursor(Qt::PointingHandCursor);
        buttons.check->setFocusPolicy(Qt::NoFocus);
        buttons.check->setIconSize(QSize(16, 16));
        SkinCheck(buttons.check, IsAllowed(domain.name));
        connect(buttons.check, &QPushButton::clicked, this, [this, row] { OnCheckClicked(row); });
        m_buttons.push_back(buttons);
    }
}

void CDomainListWnd::PlaceButtons()
{
    for (int row = 0; row < static_cast<int>(m_buttons.size()); ++row) {
        // shown is the row's place in the view. At scroll position 2, row 3 is shown second at top
        // 50, while row 1 has shown -1 and is hidden.
        const int shown = row - m_nScrollPos;
        const bool visible = shown >= 0 && shown < kVisibleRows;
        const int top = shown * kRowHeight;
        const RowButtons& buttons = m_buttons[static_cast<size_t>(row)];
        if (buttons.renew) {
            buttons.renew->setGeometry(kRenewRect.translated(0, top));
            buttons.renew->setVisible(visible);
        }
        // Hidden rows still get a geometry, which may lie outside the widget.
        buttons.check->setGeometry(kCheckRect.translated(0, top));
        buttons.check->setVisible(visible);
    }
}

void CDomainListWnd::SetUpScrollBar()
{
    const int count = m_pStatus ? static_cast<int>(m_pStatus->domains.size()) : 0;
    // Blocks valueChanged, so resetting the range and value does not run the placing lambda before
    // the caller places the buttons itself.
    QSignalBlocker quiet(m_pScrollBar);
    m_nScrollPos = 0;
    if (count > kVisibleRows) {
        // The last position shows the last four rows, so the view is always full.
        m_pScrollBar->setRange(0, count - kVisibleRows);
        m_pScrollBar->setPageStep(kVisibleRows);
        m_pScrollBar->setSingleStep(1);
        m_pScrollBar->setValue(0);
        m_pScrollBar->show();
    } else {
        m_pScrollBar->setRange(0, 0);
        m_pScrollBar->hide();
    }
}

void CDomainListWnd::resizeEvent(QResizeEvent* event)
{
    // Keeps the bar along the right edge at full height; it keeps this geometry while hidden,
    // which PaintRow relies on for its right edge.
    const int barWidth = m_pScrollBar->sizeHint().width();
    m_pScrollBar->setGeometry(width() - barWidth, 0, barWidth, height());
    QWidget::resizeEvent(event);
}

void CDomainListWnd::wheelEvent(QWheelEvent* event)
{
    // Only a visible bar takes the wheel. Otherwise the base handler ignores the event and it goes
    // on to the parent.
    if (m_pScrollBar->isVisible())
        QCoreApplication::sendEvent(m_pScrollBar, event);
    else
        QWidget::wheelEvent(event);
}

void CDomainListWnd::OnRenewClicked(int row)
{
    // The row comes from an index the button captured, so it is checked against the current list.
    if (!m_pStatus || row < 0 || row >= static_cast<int>(m_pStatus->domains.size()))
        return;
    const QUrl url = RenewalUrl(m_pStatus->domains[static_cast<size_t>(row)]);
    // A set opener replaces the desktop handler; its bool result is not used.
    if (const Opener& opener = CurrentOpener())
        opener(url);
    else
        QDesktopServices::openUrl(url);
}

void CDomainListWnd::OnCheckClicked(int row)
{
    // Also checks m_buttons, because the row's check button is restyled below.
    if (!m_pStatus || row < 0 || row >= static_cast<int>(m_pStatus->domains.size()) ||
        row >= static_cast<int>(m_buttons.size()))
        return;
    const std::string name = m_pStatus->domains[static_cast<size_t>(row)].name;
    // Reloads first, so the toggle works on the stored list rather than an older copy.
    LoadAllowed();
    // The click toggles: an allowed name is removed, and any other name is appended to the end.
    const bool granted = !IsAllowed(name);
    std::vector<std::string> domains = m_allowed;
    if (granted)
        domains.push_back(name);
    else
        domains.erase(std::remove(domains.begin(), domains.end(), name), domains.end());
    m_settings.SetDomains(domains);
    m_settings.Save();
    m_allowed = std::move(domains);

    // Restyles only this button instead of rebuilding. A revoke stops here, while a grant goes on
    // to the signal.
    SkinCheck(m_buttons[static_cast<size_t>(row)].check, granted);
    // Repaints only the clicked row's strip. Row 5 at scroll position 3 repaints y 100 to 150.
    update(0, (row - m_nScrollPos) * kRowHeight, width(), kRowHeight);
    // Last: the panel answers by logging in again and rebuilding this list.
    if (granted)
        Q_EMIT domainsChanged();
}

QPixmap& CDomainListWnd::Icon(StatusIcon icon)
{
    // The enum's values 0 to 2 index the three slots. Each icon is drawn once per window and then
    // reused.
    std::optional<QPixmap>& slot = m_icons[static_cast<int>(icon)];
    if (!slot)
        slot = DrawStatusIcon(icon);
    return *slot;
}

void CDomainListWnd::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (!m_pStatus)
        return;
    const int count = static_cast<int>(m_pStatus->domains.size());
    // Paints at most kVisibleRows rows, starting at the scroll position. Six domains at position 2
    // paint rows 2 to 5.
    for (int row = m_nScrollPos; row < std::min(count, m_nScrollPos + kVisibleRows); ++row)
        PaintRow(painter, row, (row - m_nScrollPos) * kRowHeight);
}

void CDomainListWnd::PaintRow(QPainter& painter, int row, int top)
{
    const DomainInfo& domain = m_pStatus->domains[static_cast<size_t>(row)];
    const bool allowed = IsAllowed(domain.name);
    // The separator and permission text stop at the scroll bar's left edge while the bar is shown.
    const int right = m_pScrollBar->isVisible() ? m_pScrollBar->x() : width();

    painter.setPen(kSeparator);
    painter.drawLine(0, top + kRowHeight, right, top + kRowHeight);

    // Centres the icon vertically: (50 - 32) / 2 puts it 9 pixels below the row top.
    painter.drawPixmap(2, top + (kRowHeight - kIconSize) / 2, Icon(IconOf(domain, allowed)));

    painter.setFont(PixelFont(font(), 16));
    painter.setPen(kTextColour);
    const QRect nameRect(kNameLeft, top, kExpiryLeft - kNameLeft, kRowHeight);
    // A name wider than the column minus 4 pixels ends in an ellipsis.
    painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(QString::fromStdString(domain.name),
                                                      Qt::ElideRight, nameRect.width() - 4));

    const ExpiryText expiry = ExpiryLines(domain, Now());
    // A free domain's single line is centred over the full row height. Otherwise the date line
    // sits above y 25 and the time left starts at y 27.
    if (expiry.free) {
        painter.setFont(PixelFont(font(), 14));
        painter.setPen(expiry.first.colour);
        painter.drawText(QRect(kExpiryLeft, top, kPermissionLeft - kExpiryLeft, kRowHeight),
                         Qt::AlignCenter, expiry.first.text);
    } else {
        painter.setFont(PixelFont(font(), 12));
        painter.setPen(expiry.first.colour);
        painter.drawText(QRect(kExpiryLeft, top, kPermissionLeft - kExpiryLeft, 25),
                         Qt::AlignLeft | Qt::AlignBottom, expiry.first.text);
        if (expiry.second) {
            painter.setPen(expiry.second->colour);
            painter.drawText(QRect(kExpiryLeft, top + 27, kPermissionLeft - kExpiryLeft, 23),
                             Qt::AlignLeft | Qt::AlignTop, expiry.second->text);
        }
    }

    const Line permission = PermissionText(domain, allowed);
    painter.setFont(PixelFont(font(), 12));
    painter.setPen(permission.colour);
    const QRect permissionRect(kPermissionLeft, top,
                               std::min(kPermissionRight, right) - kPermissionLeft, 25);
    painter.drawText(
        permissionRect, Qt::AlignLeft | Qt::AlignBottom,
        painter.fontMetrics().elidedText(permission.text, Qt::ElideRight, permissionRect.width()));
}
