#pragma once

#include <cstddef>
#include <cstdint>

namespace kestova {

// Fills the buffer from the kernel's secure random source (getrandom(2),
// which waits only until the kernel's pool was first seeded at boot). It is
// the source OpenSSL seeds its own generators from; reading it directly
// keeps OpenSSL's generators, providers and their tables out of a process
// that has not yet needed them. Without a working source nothing the
// companion signs or issues could be trusted, so a failure aborts.
//
// Thread contract: any thread; no state of its own.
void fillSecureRandom(std::uint8_t* data, std::size_t size);

}  // namespace kestova
