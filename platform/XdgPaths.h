#pragma once

#include <filesystem>

namespace kestova {

// The user's directories after the XDG Base Directory and user-dirs
// conventions, read from the environment at each call.
namespace XdgPaths {

std::filesystem::path home();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $XDG_RUNTIME_DIR, else the system temporary directory.
std::filesystem::path runtimeDirectory();
// XDG_DESKTOP_DIR from user-dirs.dirs (what xdg-user-dir reads), else ~/Desktop.
std::filesystem::path desktopDirectory();

}  // namespace XdgPaths

}  // namespace kestova
