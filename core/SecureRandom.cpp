/*
 * Fills a caller's buffer from getrandom, or ends the process.
 */
#include "core/SecureRandom.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace kestova {

void fillSecureRandom(std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t read = getrandom(data + filled, size - filled, 0);
        if (read < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        // A call may return fewer bytes: 20 of 32 leaves 12 for the next pass.
        filled += static_cast<std::size_t>(read);
    }
}

}  // namespace kestova
