/*
 * Reads a whole file into memory, but only a regular one within a size limit. The kind is checked
 * twice, by path before opening and on the open descriptor after, because the path can come to
 * name something else in between. The size is checked twice as well, from the reported size and
 * while reading. Each refusal becomes a RegularFileError with its kind, a reason and a message
 * that starts with the path.
 */
#include "platform/RegularFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestova {

namespace {

using Kind = RegularFileError::Kind;

Unexpected<RegularFileError> failure(Kind kind, const std::filesystem::path& path, const std::string& reason) {
    return Unexpected{RegularFileError{kind, reason, path.string() + " " + reason}};
}

std::string notAFileReason(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    if (S_ISSOCK(mode)) return "is a socket, not a file";
    if (S_ISLNK(mode)) return "is a symbolic link, not a file";
    return "is not a regular file";
}

Unexpected<RegularFileError> notRegular(const std::filesystem::path& path, mode_t mode) {
    return failure(Kind::notRegular, path, notAFileReason(mode));
}

// The largest unit that divides evenly, so the text is exact: 2097152 gives 2 MiB, 10240 gives 10
// KiB, 1536 gives 1536 bytes.
std::string limitText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Closes the file on each return from read; the -1 of a failed open is left alone.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Expected<std::string, RegularFileError> RegularFileReader::read(const std::filesystem::path& path, Links links,
                                                                std::size_t maximumBytes) {
    // Look before opening: opening a device can have effects of its own.
    struct stat before {};
    const int looked = links == Links::follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before);
    if (looked != 0) {
        // Kept at once: building the strings below may change errno.
        const int error = errno;
        if (error == ENOENT) return failure(Kind::missing, path, "does not exist");
        return failure(Kind::unreadable, path, std::string("cannot be read: ") + std::strerror(error));
    }
    if (!S_ISREG(before.st_mode)) return notRegular(path, before.st_mode);

    // Non-blocking: should a FIFO take the file's place after the look, the
    // open returns at once and the check below refuses it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    Descriptor file{::open(path.c_str(), flags)};
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT) return failure(Kind::missing, path, "does not exist");
        // With O_NOFOLLOW this error means a link took the file's place after the look. There is
        // no mode to pass on, so the link's type bits stand in for it.
        if (error == ELOOP && links == Links::refuse) return notRegular(path, S_IFLNK);
        return failure(Kind::unreadable, path, std::string("cannot be read: ") + std::strerror(error));
    }
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) {
        return failure(Kind::unreadable, path, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (!S_ISREG(opened.st_mode)) return notRegular(path, opened.st_mode);
    const auto tooLarge = [&] {
        return failure(Kind::tooLarge, path, "is larger than " + limitText(maximumBytes));
    };
    // Refuses before reading anything, and bounds the reserve below by the limit.
    if (static_cast<std::uintmax_t>(opened.st_size) > maximumBytes) return tooLarge();

    // The size can change while reading (or be 0, as in /proc): the limit
    // counts what is read, one byte past it is enough to know.
    std::string text;
    text.reserve(static_cast<std::size_t>(opened.st_size));
    char buffer[16 * 1024];
    while (true) {
        // With a limit of 10 and 4 bytes read, room is 7: an eleventh byte can arrive and prove
        // the file too large, while exactly 10 pass.
        const auto room = maximumBytes + 1 - text.size();
        const ssize_t count = ::read(file.fd, buffer, std::min(sizeof buffer, room));
        if (count < 0) {
            if (errno == EINTR) continue;
            return failure(Kind::unreadable, path, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > maximumBytes) return tooLarge();
    }
    return text;
}

}  // namespace kestova
