#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QtTest>

// Texts a hostile server might send, as rows of a "text" column: each must show as the
// very characters it holds.
inline void AddServerTextRows()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("bold") << "<b>x</b>";
    QTest::newRow("local image") << "<img src=/usr/share/pixmaps/debian-logo.png>";
    QTest::newRow("link") << "<a href=http://a.example/>y</a>";
    QTest::newRow("ampersand") << "http://a.example/?a=1&b=2";
}

// Lets message boxes really open; reads each one as it comes up and closes it with OK.
class MessageBoxReader
{
public:
    struct Shown
    {
        QString text;
        Qt::TextFormat format;
    };

    MessageBoxReader()
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { Read(); });
        m_timer.start(10);
    }

    const QList<Shown>& Boxes() const { return m_shown; }

private:
    void Read()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                m_shown.append({box->text(), box->textFormat()});
                box->done(QMessageBox::Ok);
            }
    }

    QTimer m_timer;
    QList<Shown> m_shown;
};
