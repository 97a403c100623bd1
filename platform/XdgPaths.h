#pragma once

#include <filesystem>
#include <string>

#include "core/Expected.h"

namespace kestova {

// The user's directories after the XDG Base Directory and user-dirs
// conventions, read from the environment at each call.
namespace XdgPaths {

std::filesystem::path home();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $XDG_RUNTIME_DIR; without it, kestova-<uid> in the system's temporary
// directory, made with mode 0700 and used only while it is a real directory
// of this user's that nobody else may enter (never a shared directory,
// where another user could hold or plant our files). The error is one line
// naming the directory and what is wrong with it.
Expected<std::filesystem::path, std::string> runtimeDirectory();
// XDG_DESKTOP_DIR from user-dirs.dirs (what xdg-user-dir reads), else ~/Desktop.
std::filesystem::path desktopDirectory();

}  // namespace XdgPaths

}  // namespace kestova
