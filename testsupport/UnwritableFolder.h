#pragma once

#include <filesystem>

namespace kestova::testing {

// Makes a folder refuse new files and renames inside it for as long as it
// lives: read-only for an ordinary user, immutable (FS_IMMUTABLE_FL) for the
// superuser, who ignores permissions. isActive() is false when neither can
// be had here (a file system without the flag); the test then skips.
class UnwritableFolder {
public:
    explicit UnwritableFolder(std::filesystem::path folder);
    ~UnwritableFolder();
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool isActive() const { return active_; }
    // The reason the system gives for a refused write there.
    static const char* refusalReason();

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    bool active_ = false;
};

}  // namespace kestova::testing
