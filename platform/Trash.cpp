#include "platform/Trash.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/XdgPaths.h"

namespace kestova::Trash {

namespace {

constexpr int kMaximumNameAttempts = 10000;

// The info file's Path: the absolute path, percent-encoded as in a URL path.
std::string encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        auto result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return false;
        written += static_cast<std::size_t>(result);
    }
    return true;
}

}  // namespace

std::filesystem::path homeTrashDirectory() {
    return XdgPaths::dataHome() / "Trash";
}

Expected<std::filesystem::path, std::string> moveToTrash(const std::filesystem::path& item) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(item, error).lexically_normal();
    if (error) return Unexpected{item.string() + ": " + error.message()};
    struct stat itemStatus {};
    if (::lstat(absolute.c_str(), &itemStatus) != 0) return Unexpected{errnoText(absolute.string())};
    auto name = absolute.filename().string();
    if (name.empty()) {
        // "dir/" normalises to a trailing empty component.
        name = absolute.parent_path().filename().string();
    }
    const auto source = absolute.filename().empty() ? absolute.parent_path() : absolute;

    const auto trash = homeTrashDirectory();
    const auto files = trash / "files";
    const auto info = trash / "info";
    for (const auto& directory : {trash, files, info}) {
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected{errnoText(directory.string())};
    }

    const std::string record = "[Trash Info]\nPath=" + encodePath(source.string()) +
                               "\nDeletionDate=" + localTimestamp() + "\n";
    for (int attempt = 1; attempt <= kMaximumNameAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const auto infoPath = info / (candidate + ".trashinfo");
        const auto target = files / candidate;
        // Creating the info file exclusively reserves the name.
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Unexpected{errnoText(infoPath.string())};
        }
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) == 0) {  // an orphan without info: leave it alone
            ::close(fd);
            ::unlink(infoPath.c_str());
            continue;
        }
        const bool written = writeAll(fd, record);
        const int writeErrno = errno;
        ::close(fd);
        if (!written) {
            ::unlink(infoPath.c_str());
            errno = writeErrno;
            return Unexpected{errnoText(infoPath.string())};
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            const std::string reason = errno == EXDEV
                                           ? source.string() + " is not on the trash's file system"
                                           : errnoText("cannot move " + source.string() + " to " + target.string());
            ::unlink(infoPath.c_str());
            return Unexpected{reason};
        }
        return target;
    }
    return Unexpected{"no free name in " + files.string() + " for " + name};
}

}  // namespace kestova::Trash
