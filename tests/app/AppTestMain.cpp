// The spine's tests; with the GUI built, a Qt application runs the Qt loop's cases too.
#include <gtest/gtest.h>
#ifdef QEL_WITH_QT_EXECUTOR
#include <QCoreApplication>
#endif

int main(int argc, char** argv)
{
#ifdef QEL_WITH_QT_EXECUTOR
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
