/*
 * Opens libcurl at run time and fills one table of function pointers from it. load() runs open()
 * through a static local and hands callers that stored outcome, so a failed load is not retried.
 * open() goes from dlopen through symbol lookup to global initialisation and returns the table
 * only when all three succeed.
 */
#include "core/CurlLibrary.h"

#include <dlfcn.h>

namespace kestova {

namespace {

// The soname the package depends on (libcurl4).
constexpr const char* kLibraryName = "libcurl.so.4";

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    // Function comes from curl's own declarations, so the cast is right only when name matches the
    // pointer passed with it.
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace

Expected<const CurlLibrary*, std::string> CurlLibrary::load() {
    static const Expected<const CurlLibrary*, std::string> loaded = open();
    return loaded;
}

Expected<const CurlLibrary*, std::string> CurlLibrary::open() {
    // RTLD_NOW binds undefined functions here, so a missing one fails the load instead of a later
    // call.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        return Unexpected{std::string("The HTTP client library could not be loaded: ") +
                          (reason ? reason : kLibraryName)};
    }
    // Static, because callers keep the pointer returned below.
    static CurlLibrary curl;
    decltype(&curl_global_init) globalInit = nullptr;
    if (!resolve(library, "curl_global_init", globalInit) || !resolve(library, "curl_easy_init", curl.easyInit) ||
        !resolve(library, "curl_easy_setopt", curl.easySetopt) ||
        !resolve(library, "curl_easy_perform", curl.easyPerform) ||
        !resolve(library, "curl_easy_getinfo", curl.easyGetinfo) ||
        !resolve(library, "curl_easy_cleanup", curl.easyCleanup) ||
        !resolve(library, "curl_easy_strerror", curl.easyStrerror) ||
        !resolve(library, "curl_slist_append", curl.slistAppend) ||
        !resolve(library, "curl_slist_free_all", curl.slistFreeAll)) {
        return Unexpected{std::string("The HTTP client library lacks a function this companion uses.")};
    }
    // Done once, here, rather than by the first easy handle on whichever
    // thread makes it.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return Unexpected{std::string("The HTTP client library could not be initialised.")};
    }
    return static_cast<const CurlLibrary*>(&curl);
}

}  // namespace kestova
