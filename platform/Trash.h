#pragma once

#include <filesystem>
#include <string>

#include "core/Expected.h"

namespace kestova {

// The user's home trash as desktops lay it out (freedesktop.org):
// $XDG_DATA_HOME/Trash/files holds the item, info/<name>.trashinfo records
// where it came from and when, so a file manager can restore it.
namespace Trash {

// Moves a file or directory to the trash under a name no other trashed item
// has (name, name.2, name.3, ...) and answers where it went: the home trash
// when the item is on its file system, else the trash at the top of the
// item's own mount ($topdir/.Trash/$uid or $topdir/.Trash-$uid). Always a
// rename, never a copy. On failure nothing has moved and no info file is left
// behind; the error is a readable reason.
Expected<std::filesystem::path, std::string> moveToTrash(const std::filesystem::path& item);

// The trash directory: $XDG_DATA_HOME/Trash.
std::filesystem::path homeTrashDirectory();

}  // namespace Trash

}  // namespace kestova
