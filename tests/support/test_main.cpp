#include <gtest/gtest.h>

#include "private_network.h"

#ifdef WD_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    // Headless, and without the session bus that Qt would otherwise start and leave running.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
