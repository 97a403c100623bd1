#pragma once

#include <filesystem>
#include <string>

namespace kestova::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "kestova-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes a whole file, creating its parent directories.
void writeFile(const std::filesystem::path& path, const std::string& contents);
std::string readFile(const std::filesystem::path& path);

}  // namespace kestova::testing
