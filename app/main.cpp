/*
 * Sets up the process, parses the arguments into one action, and either answers it directly or
 * runs the companion headless. Help and version exit before a bundle directory is chosen; printing
 * the configuration and running both work on the given or default bundle. The exit code is 0 for
 * success, 1 for a configuration that cannot be loaded and 2 for arguments that cannot be parsed,
 * while a headless run returns its own code.
 */
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/HeadlessCompanion.h"
#include "app/HeadlessHandOver.h"
#include "core/Log.h"
#include "localhost/CompanionLaunchConfigurationStore.h"
#include "localhost/CompanionTrustedBackendConfigurationLoader.h"
#include "localhost/OpenSslProcessSetup.h"
#include "platform/Bundle.h"
#include "platform/HeapCompaction.h"

namespace {

const char* onOff(bool value) {
    return value ? "on" : "off";
}

// Loads both configurations from the bundle and prints them; the companion's
// servers build on exactly these values.
int printConfiguration(const kestova::Bundle& bundle) {
    kestova::CompanionLaunchConfigurationStore store(bundle);
    // The launch configuration is loaded first, so if both are broken only its error is printed.
    // Nothing reaches standard output until both have loaded.
    auto launch = store.load();
    if (!launch) {
        std::cerr << launch.error().description() << "\n";
        return 1;
    }
    kestova::CompanionTrustedBackendConfigurationLoader loader(bundle);
    auto backend = loader.load();
    if (!backend) {
        std::cerr << backend.error().description() << "\n";
        return 1;
    }
    std::cout << "Kestova Companion " << KESTOVA_VERSION << "\n"
              << "bundle: " << bundle.directory().string() << "\n"
              << "insecure local mode: " << onOff(launch->allowInsecureLocalWs) << "\n"
              << "audio dump: " << onOff(launch->enableAudioDump) << "\n"
              << "minimum input volume: " << launch->sessionInputVolumeMinimumPercent << "%\n"
              << "echo cancellation: " << onOff(launch->echoCancellation) << "\n"
              << "pairing validation URL: " << backend->pairValidationUrl.text() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Both process-wide set-ups precede argument parsing, so they are in place on every path
    // below, including the early exits.
    kestova::initializeOpenSslWithoutExitCleanup();
    kestova::keepHeapCompact();
    // Peers that go away (sockets, child processes) must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    // The range starts at argv + 1 to leave out the program name; with no arguments the vector is
    // empty.
    auto commandLine = kestova::CommandLine::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!commandLine) {
        std::cerr << error << "\n";
        return 2;
    }
    switch (commandLine->action) {
        case kestova::CommandLine::Action::showHelp:
            std::cout << kestova::CommandLine::usage();
            return 0;
        case kestova::CommandLine::Action::showVersion:
            std::cout << "kestova-companion " << KESTOVA_VERSION << "\n";
            return 0;
        case kestova::CommandLine::Action::run:
        case kestova::CommandLine::Action::showConfiguration:
            break;
    }
    // value_or takes its argument by value, so defaultDirectory() is evaluated even when a
    // directory was given.
    const kestova::Bundle bundle(commandLine->bundleDirectory.value_or(kestova::Bundle::defaultDirectory()));
    if (commandLine->action == kestova::CommandLine::Action::showConfiguration) {
        return printConfiguration(bundle);
    }
    // A desktop action does not end the run: it is logged and the companion still starts.
    if (commandLine->desktopAction) {
        kestova::logLine("MacCompanionMenuBarApp: --action needs the desktop shell; ignored");
    }
    // Leaving out the headless option changes only which line is logged; every path here ends in
    // the headless run.
    if (!commandLine->headless) {
        // The desktop front-end hands over here only without a display; run
        // directly, this executable has no desktop shell either way.
        if (kestova::HeadlessHandOver::hasDisplay(kestova::HeadlessHandOver::currentEnvironment())) {
            kestova::logLine("MacCompanionMenuBarApp: this executable has no desktop shell; running headless");
        } else {
            kestova::logLine("MacCompanionMenuBarApp: no display (DISPLAY and WAYLAND_DISPLAY are unset); running headless");
        }
    }
    return kestova::runHeadlessCompanion(bundle);
}
