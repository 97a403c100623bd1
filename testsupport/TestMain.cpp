// The main of every test executable: the whole process runs inside a private
// temporary home, and log lines go to standard error only (never to the
// machine's system log).
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Log.h"
#include "testsupport/TemporaryHome.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    kestova::setLogSink(std::make_shared<kestova::StandardErrorLogSink>());
    kestova::testing::TemporaryHome home;
    return RUN_ALL_TESTS();
}
