#include "localhost/OpenSslProcessSetup.h"

#include <openssl/crypto.h>

namespace kestova {

void initializeOpenSslWithoutExitCleanup() {
    // The base initialisation is where OpenSSL registers its exit handler,
    // once per process: declining it here holds for every later
    // initialisation (libssl's, libcurl's, Qt's). It loads nothing else, so
    // the configuration, providers and error tables wait for the first TLS
    // context or digest.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace kestova
