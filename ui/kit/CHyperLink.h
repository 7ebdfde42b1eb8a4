#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <functional>

class QUrl;

// A label that opens its target (a web address or a file) when clicked, coloured by
// whether it is hovered and whether it has been opened.
class CHyperLink : public QLabel
{
    Q_OBJECT

public:
    using Opener = std::function<bool(const QUrl& url)>;

    explicit CHyperLink(QWidget* parent = nullptr);
    explicit CHyperLink(const QString& text, QWidget* parent = nullptr);

    void SetLink(const QString& target, const QColor& normal, const QColor& visited,
                 const QColor& hover, bool underline);

    QString Target() const { return m_strTarget; }
    bool IsVisited() const { return m_bVisited; }
    bool IsHovering() const { return m_bHover; }
    // The colour the text is drawn in now.
    QColor TextColour() const;

    // Replaces how targets are opened (tests need no browser); an empty opener restores
    // QDesktopServices::openUrl.
    static void SetOpener(Opener opener);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void SetHover(bool hover);
    void Open();

    QColor m_crNormal = QColor(0, 0, 255);
    QColor m_crVisited = QColor(128, 0, 128);
    QColor m_crHover = QColor(255, 0, 0);
    bool m_bHover = false;
    bool m_bVisited = false;
    bool m_bUnderline = true;
    QString m_strTarget;
};
