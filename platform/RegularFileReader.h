#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/Expected.h"

namespace kestova {

// Why a file was not read: `reason` says what is wrong ("is a FIFO, not a
// file"), `description` is the one line naming the path before it.
struct RegularFileError {
    enum class Kind {
        missing,     // nothing at the path (or a dangling link)
        notRegular,  // a directory, FIFO, device, socket, or a link where none is accepted
        tooLarge,    // more than the caller's limit
        unreadable,  // open or read failed otherwise (permissions, I/O)
    };
    Kind kind;
    std::string reason;
    std::string description;
};

// Reads a whole small file that must be a regular file: configuration,
// the bundle's Info.json, a tool's path.txt. Never blocks on a FIFO (opened
// non-blocking, refused before a read), never reads a device or a directory,
// never takes more than `maximumBytes` however large or endless the file
// claims to be, never throws. Plain reads on the calling thread; any thread.
class RegularFileReader {
public:
    static constexpr std::size_t kDefaultMaximumBytes = 1024 * 1024;

    enum class Links {
        follow,  // a link to a regular file is read (packaged and user files may be links)
        refuse,  // a link at the path itself is refused (files we create in our own directories)
    };

    static Expected<std::string, RegularFileError> read(const std::filesystem::path& path, Links links = Links::follow,
                                                        std::size_t maximumBytes = kDefaultMaximumBytes);
};

}  // namespace kestova
