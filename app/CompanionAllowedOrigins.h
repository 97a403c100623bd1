#pragma once

#include <set>
#include <string>

namespace kestova {

// The web origins the control server answers in an environment ("local",
// "dev", "stage", "prod", as the trusted backend configuration names it).
// Production and staging answer only their own web app; the localhost
// development origins belong to local and development builds, since any
// local program can serve a page on those ports. An unknown name gets the
// production set.
std::set<std::string> allowedWebOrigins(const std::string& environment);

// The set as one log line's list: "a, b, c" in sorted order.
std::string describeOrigins(const std::set<std::string>& origins);

}  // namespace kestova
