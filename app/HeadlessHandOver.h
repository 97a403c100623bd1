#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestova {

// The desktop front-end links Qt; a headless run must not carry Qt's
// libraries, so the front-end hands such runs to the lean executable
// (built from the same libraries, without Qt) before any Qt object exists.
namespace HeadlessHandOver {

// Name of the lean executable, installed beside the front-end.
inline constexpr const char* kLeanExecutableName = "kestova-companion-headless";

// True when the arguments and environment ask for the tray application:
// a plain run (no --headless, no one-shot action, arguments that parse) on
// a desktop with a display (DISPLAY or WAYLAND_DISPLAY set and non-empty).
// Everything else is the lean executable's business, including the error
// text of arguments that do not parse.
bool wantsDesktopShell(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment);

// The current process's environment as a map (for wantsDesktopShell).
std::map<std::string, std::string> currentEnvironment();

// True when the environment names a display.
bool hasDisplay(const std::map<std::string, std::string>& environment);

// The lean executable beside the running one (/proc/self/exe).
std::filesystem::path leanExecutablePath();

// Replaces the process with the lean executable and the same arguments.
// Returns only when exec failed; the caller reports and exits.
[[nodiscard]] std::string execLeanExecutable(char** argv);

}  // namespace HeadlessHandOver

}  // namespace kestova
