/*
 * Blocks changes inside a folder by a means chosen from the effective user, and undoes it on
 * destruction. The destructor checks the user again, so the effective user must stay the same
 * throughout.
 */
#include "testsupport/UnwritableFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestova::testing {

UnwritableFolder::UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
        // Read and execute still let the owner list and enter the folder.
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        active_ = true;
        return;
    }
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // The current flags are read first so that adding the immutable one keeps the others.
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
}

UnwritableFolder::~UnwritableFolder() {
    if (::geteuid() != 0) {
        // Grants the owner full access whatever the earlier permissions were, so the folder can be
        // deleted again.
        fs::permissions(folder_, fs::perms::owner_all);
    } else if (fd_ >= 0) {
        int flags = 0;
        if (active_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd_);
    }
}

const char* UnwritableFolder::refusalReason() {
    return ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
}

}  // namespace kestova::testing
