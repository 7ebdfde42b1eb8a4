#pragma once

#include "ddns/DomainInfo.h"

#include <QColor>
#include <QDateTime>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ClientSettings;
class QPainter;
class QPushButton;
class QScrollBar;
class QUrl;
struct SessionStatus;

// The account's domains, four rows at a time: whether each resolves here, when it
// expires, and whether this machine may resolve it, with a renewal and a permission
// button per row. The permissions are the stored domain names.
class CDomainListWnd : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 50;
    static constexpr int kVisibleRows = 4;
    static constexpr int kFirstButtonId = 10001;
    // Below this many days left the count is shown in red.
    static constexpr int kWarnDays = 30;

    using Opener = std::function<bool(const QUrl& url)>;

    enum class StatusIcon
    {
        NotHere,   // the domain does not resolve to this machine
        Allowed,   // resolves here and may
        NotAllowed // resolves here without being allowed
    };

    struct Line
    {
        QString text;
        QColor colour;
    };
    // The middle column of a row: one centred line for a free domain, else the expiry
    // date and, when there is a date, the time left under it.
    struct ExpiryText
    {
        bool free = false;
        Line first;
        std::optional<Line> second;
    };

    static const QColor kTextColour;
    static const QColor kRed;
    static const QColor kGrey;
    static const QColor kSeparator;

    CDomainListWnd(ClientSettings& settings, QWidget* parent);

    // Keeps status (not owned), orders its domains in place and shows them.
    void SetData(SessionStatus* status);

    // "Y-M-D" as the last second of that day, local time; none when unreadable.
    static std::optional<QDateTime> ExpiryTime(const std::string& expiry);
    static bool IsExpired(const DomainInfo& domain, const QDateTime& now);
    static ExpiryText ExpiryLines(const DomainInfo& domain, const QDateTime& now);
    static Line PermissionText(const DomainInfo& domain, bool allowed);
    static QString RenewalText(const DomainInfo& domain, const QDateTime& now);
    static QUrl RenewalUrl(const DomainInfo& domain);
    static StatusIcon IconOf(const DomainInfo& domain, bool allowed);
    static QPixmap DrawStatusIcon(StatusIcon icon);
    // Allowed first, then higher level, then earlier expiry (unreadable dates last);
    // equal rows keep their order.
    static void Order(std::vector<DomainInfo>& domains, const std::vector<std::string>& allowed);

    bool IsAllowed(const std::string& name) const;
    int ScrollPos() const { return m_nScrollPos; }
    QScrollBar* ScrollBar() const { return m_pScrollBar; }

    // Tests fix "now" here; an empty function restores the wall clock.
    void SetClock(std::function<QDateTime()> now);
    QDateTime Now() const;
    // Replaces how renewal pages are opened; an empty opener restores
    // QDesktopServices::openUrl.
    static void SetOpener(Opener opener);

Q_SIGNALS:
    // A domain was allowed here: the session must log in again to claim it.
    void domainsChanged();

public Q_SLOTS:
    void OnRenewClicked(int row);
    void OnCheckClicked(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    struct RowButtons
    {
        QPushButton* renew = nullptr;
        QPushButton* check = nullptr;
    };

    void LoadAllowed();
    void RebuildButtons();
    void PlaceButtons();
    void SetUpScrollBar();
    void SkinCheck(QPushButton* button, bool allowed);
    void PaintRow(QPainter& painter, int row, int top);
    QPixmap& Icon(StatusIcon icon);

    ClientSettings& m_settings;
    std::function<QDateTime()> m_now;
    SessionStatus* m_pStatus = nullptr;
    std::vector<std::string> m_allowed;
    std::vector<RowButtons> m_buttons;
    QScrollBar* m_pScrollBar = nullptr;
    int m_nScrollPos = 0;
    // Drawn on first use: pixmaps need the application object.
    std::optional<QPixmap> m_icons[3];
};
