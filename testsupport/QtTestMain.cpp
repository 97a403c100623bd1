// The main of the Qt test executables: like TestMain.cpp (a private
// temporary home, log lines to standard error), plus a QApplication on the
// offscreen platform unless the test run names another (the tray test runs
// under Xvfb) and the Fusion style, so widgets look the same everywhere.
#include <QApplication>
#include <QStyleFactory>
#include <csignal>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Log.h"
#include "testsupport/TemporaryHome.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    kestova::setLogSink(std::make_shared<kestova::StandardErrorLogSink>());
    kestova::testing::TemporaryHome home;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never the user's session bus: tests that need one start their own.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.runtimeDir() / "no-session-bus").string()).c_str(), 1);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    return RUN_ALL_TESTS();
}
