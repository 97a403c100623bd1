/*
 * Starts libssl with one option set; null settings keep the library's defaults.
 */
#include "localhost/OpenSslProcessSetup.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace kestova {

void initializeOpenSslWithoutExitCleanup() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace kestova
