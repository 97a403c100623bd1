#pragma once

#include <string>

#include <curl/curl.h>

#include "core/Expected.h"

namespace kestova {

// libcurl's easy interface, loaded when the first request runs. Linked in,
// libcurl and the libraries it brings (TLS, HTTP/2, SSH, LDAP, Kerberos,
// ...) would be mapped and relocated at every start, for requests most
// runs never make (an update check, a pairing validation).
//
// Thread contract: load() may be called from any thread; the first call
// loads and initialises the library, concurrent first calls wait for it.
// The functions are then libcurl's own, with its rules (one easy handle per
// thread at a time). The library stays loaded until the process ends.
class CurlLibrary {
public:
    // The loaded library, or why it could not be loaded (the same answer on
    // every call).
    static Expected<const CurlLibrary*, std::string> load();

    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;

private:
    CurlLibrary() = default;
    static Expected<const CurlLibrary*, std::string> open();
};

}  // namespace kestova
