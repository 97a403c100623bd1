#pragma once

#include "platform/Bundle.h"

namespace kestova {

// Runs the companion without tray or windows: starts the runtime at once,
// logs to syslog and standard error, and stops it cleanly on SIGINT,
// SIGTERM or SIGHUP (a closed terminal). Returns the process exit status: 0 after a clean stop, 1 when
// the start failed or the secure local connection was lost (the text goes
// to standard error).
int runHeadlessCompanion(const Bundle& bundle);

}  // namespace kestova
