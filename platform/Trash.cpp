#include "platform/Trash.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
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

namespace {

// Reserves a name in the trash's info/ directory, writes the record and
// renames the item into files/.
Expected<std::filesystem::path, std::string> moveInto(const std::filesystem::path& trash,
                                                      const std::filesystem::path& source, const std::string& name,
                                                      const std::string& recordedPath) {
    const auto files = trash / "files";
    const auto info = trash / "info";
    for (const auto& directory : {trash, files, info}) {
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected{errnoText(directory.string())};
    }

    const std::string record = "[Trash Info]\nPath=" + encodePath(recordedPath) +
                               "\nDeletionDate=" + localTimestamp() + "\n";
    for (int attempt = 1; attempt <= kMaximumNameAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const auto infoPath = info / (candidate + ".trashinfo");
        const auto target = files / candidate;
        // Creating the info file exclusively reserves the name.
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
            const std::string reason = errnoText("cannot move " + source.string() + " to " + target.string());
            ::unlink(infoPath.c_str());
            return Unexpected{reason};
        }
        return target;
    }
    return Unexpected{"no free name in " + files.string() + " for " + name};
}

std::optional<dev_t> deviceOf(std::filesystem::path path) {
    // The trash may not exist yet: its nearest existing ancestor decides.
    struct stat status {};
    while (::stat(path.c_str(), &status) != 0) {
        if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
        path = path.parent_path();
    }
    return status.st_dev;
}

// The top directory of the mount the item is on.
std::filesystem::path mountTop(const std::filesystem::path& item, dev_t device) {
    auto top = item.parent_path();
    while (top.has_parent_path() && top.parent_path() != top) {
        struct stat status {};
        if (::stat(top.parent_path().c_str(), &status) != 0 || status.st_dev != device) break;
        top = top.parent_path();
    }
    return top;
}

// A trash on the item's own file system: $topdir/.Trash/$uid when an
// administrator prepared $topdir/.Trash (a sticky directory, not a link),
// else $topdir/.Trash-$uid.
Expected<std::filesystem::path, std::string> topDirectoryTrash(const std::filesystem::path& top) {
    const std::string uid = std::to_string(::getuid());
    struct stat shared {};
    const auto sharedTrash = top / ".Trash";
    if (::lstat(sharedTrash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
        const auto own = sharedTrash / uid;
        if (::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat status {};
            if (::lstat(own.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid()) return own;
        }
    }
    const auto own = top / (".Trash-" + uid);
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected{errnoText(own.string())};
    struct stat status {};
    if (::lstat(own.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
        return Unexpected{own.string() + " is not a trash directory of this user"};
    }
    return own;
}

}  // namespace

Expected<std::filesystem::path, std::string> moveToTrash(const std::filesystem::path& item) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(item, error).lexically_normal();
    if (error) return Unexpected{item.string() + ": " + error.message()};
    if (absolute.filename().empty() && absolute.has_parent_path()) absolute = absolute.parent_path();  // "dir/"
    struct stat itemStatus {};
    if (::lstat(absolute.c_str(), &itemStatus) != 0) return Unexpected{errnoText(absolute.string())};
    const auto name = absolute.filename().string();

    const auto home = homeTrashDirectory();
    if (deviceOf(home) == itemStatus.st_dev) return moveInto(home, absolute, name, absolute.string());

    // Another file system: a rename into the home trash would fail, so the
    // item goes to the trash at the top of its own mount, with its path
    // recorded relative to that top.
    const auto top = mountTop(absolute, itemStatus.st_dev);
    auto trash = topDirectoryTrash(top);
    if (!trash) return Unexpected{trash.error()};
    return moveInto(*trash, absolute, name, absolute.lexically_relative(top).string());
}

}  // namespace kestova::Trash
