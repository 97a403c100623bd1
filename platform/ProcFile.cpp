/*
 * Reads in pieces until read returns 0, since /proc files commonly report a size of 0.
 */
#include "platform/ProcFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestova {

std::string readProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    // A failed read discards the text already collected.
    return count < 0 ? std::string() : text;
}

}  // namespace kestova
