// The windowed front's application, made by the front itself rather than by QTest.
#include "app/GuiFront.h"
#include "app/Executor.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QtTest>

class GuiFrontTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void closingTheLastWindowLeavesTheClientRunning()
    {
        // The tray icon is no window to Qt, so a closed dialog is the last window there was.
        QDialog dialog;
        dialog.show();
        QTimer::singleShot(0, &dialog, [&dialog] {
            dialog.close();
            // A quit the close has posted ends the loop before the second turn.
            QTimer::singleShot(0,
                               [] { QTimer::singleShot(0, [] { QCoreApplication::exit(42); }); });
        });
        QCOMPARE(QCoreApplication::exec(), 42);
    }
};

int main(int argc, char** argv)
{
    GuiFront front;
    const auto executor = front.CreateExecutor(argc, argv);
    GuiFrontTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "GuiFrontTest.moc"
