#pragma once

namespace kestova {

// Initialises OpenSSL for the whole process without its exit handler. By
// default OpenSSL frees its global state from atexit(), on the main thread,
// while queue and pool threads that used it may still exist (pools live as
// long as the process; a queue released on its own thread is detached): a
// late use or an unordered free at exit. The process's exit frees the state
// anyway. Call first thing in main(), before anything else initialises
// OpenSSL (libcurl, Qt). Should OpenSSL fail to initialise, its first real
// use reports the error.
//
// Thread contract: main thread, before other threads exist.
void initializeOpenSslWithoutExitCleanup();

}  // namespace kestova
