#pragma once

#include "app/CommandLine.h"

namespace kestova {

// Runs the companion as a tray application: QApplication with no main window,
// one instance per session, the delegate's launch order, quitting through the
// menu, a desktop action, SIGINT, SIGTERM or SIGHUP (web shells ended, flow and
// runtime stopped, status 0). A second launch hands its request to the first
// and returns 0. Needs a display; call it from main before any other Qt code.
int runDesktopCompanion(int argc, char** argv, const CommandLine& commandLine);

}  // namespace kestova
