#pragma once

#include <filesystem>

namespace kestova {

// Starts a new instance of the application from a bundle and ends this one.
//
// Thread contract: called on the main queue; returns at once. The spawn runs
// in the background and the termination of this instance is asked for on the
// main queue afterwards.
class AppRelaunching {
public:
    virtual ~AppRelaunching() = default;

    virtual void relaunch(const std::filesystem::path& bundleDirectory) = 0;
};

}  // namespace kestova
