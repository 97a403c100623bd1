#pragma once

#include <string>

namespace kestova {

// The whole text of a /proc file, or "" when it cannot be read. Plain reads:
// a process may end and be reaped between open and read, which fails the read
// with ESRCH; a C++ stream would throw for that.
std::string readProcFile(const std::string& path);

}  // namespace kestova
