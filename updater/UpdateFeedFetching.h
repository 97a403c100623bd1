#pragma once

#include <string>

#include "core/Expected.h"

namespace kestova {

// Fetches the update feed's bytes. Blocking: the updater calls it on its own
// queue, never on the main queue. The error is a one-line, user-facing reason.
class UpdateFeedFetching {
public:
    virtual ~UpdateFeedFetching() = default;
    virtual Expected<std::string, std::string> fetch(const std::string& url) = 0;
};

}  // namespace kestova
