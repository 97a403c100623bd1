// The desktop front-end: the tray application on a desktop with a display.
// Every other run (--headless, no display, one-shot flags, bad arguments)
// goes to the lean executable before any Qt object exists, so a headless
// companion never carries Qt.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/HeadlessHandOver.h"
#include "app/desktop/DesktopCompanion.h"
#include "localhost/OpenSslProcessSetup.h"
#include "platform/BurstMemoryRelease.h"

int main(int argc, char** argv) {
    kestova::initializeOpenSslWithoutExitCleanup();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!kestova::HeadlessHandOver::wantsDesktopShell(arguments, kestova::HeadlessHandOver::currentEnvironment())) {
        std::cerr << kestova::HeadlessHandOver::execLeanExecutable(argv) << std::endl;
        return 1;
    }
    kestova::limitHeapArenas();
    // Peers that go away (sockets, child processes) must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    const auto commandLine = kestova::CommandLine::parse(arguments, error);
    return kestova::runDesktopCompanion(argc, argv, *commandLine);
}
