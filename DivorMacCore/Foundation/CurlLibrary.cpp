#include "DivorMacCore/Foundation/CurlLibrary.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <bit>
#include <cstdarg>
#include <string>

// Every libcurl function the code base calls: result, name, parameters and the
// arguments passed on. The definitions below repeat libcurl's declarations, so
// the compiler rejects any signature written here differently. The two
// functions that take a variable argument are defined by hand further down.
#define DIVOR_CURL_FUNCTIONS(X)                                                                                  \
    X(CURLcode, curl_global_init, (long flags), (flags))                                                         \
    X(CURL*, curl_easy_init, (void), ())                                                                         \
    X(void, curl_easy_cleanup, (CURL * easy), (easy))                                                            \
    X(const char*, curl_easy_strerror, (CURLcode code), (code))                                                  \
    X(CURLM*, curl_multi_init, (void), ())                                                                       \
    X(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))                                                   \
    X(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))                              \
    X(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))                           \
    X(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))                            \
    X(CURLMcode, curl_multi_poll,                                                                                \
      (CURLM * multi, struct curl_waitfd extraDescriptors[], unsigned int extraCount, int timeoutMilliseconds,   \
       int* ready),                                                                                              \
      (multi, extraDescriptors, extraCount, timeoutMilliseconds, ready))                                         \
    X(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* remaining), (multi, remaining))                       \
    X(const char*, curl_multi_strerror, (CURLMcode code), (code))                                                \
    X(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* line), (list, line))         \
    X(void, curl_slist_free_all, (struct curl_slist * list), (list))                                             \
    X(CURLU*, curl_url, (void), ())                                                                              \
    X(void, curl_url_cleanup, (CURLU * url), (url))                                                              \
    X(CURLUcode, curl_url_set, (CURLU * url, CURLUPart part, const char* text, unsigned int flags),              \
      (url, part, text, flags))

namespace {

void* openLibrary() {
    // Not RTLD_GLOBAL: nothing loaded later binds to libcurl or to what it
    // brings in by accident.
    void* handle = dlopen(CurlLibrary::fileName(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw CurlLibrary::LoadError(std::string("Cannot load ") + CurlLibrary::fileName() + ": " +
                                     (reason != nullptr ? reason : "unknown reason"));
    }
    return handle;
}

// Opens once; a failed open throws and is tried again at the next call.
void* opened() {
    static void* const handle = openLibrary();
    return handle;
}

using SetOption = CURLcode (*)(CURL*, CURLoption, ...);
using GetInformation = CURLcode (*)(CURL*, CURLINFO, ...);

}  // namespace

namespace CurlLibrary {

// libcurl's soname has kept its major version since 2006.
const char* fileName() { return "libcurl.so.4"; }

// Debian has carried it as libcurl4 since the soname's last change.
const char* packageName() { return "libcurl4"; }

std::span<const char* const> functions() {
#define DIVOR_CURL_FUNCTION_NAME(result, name, parameters, arguments) #name,
    // The two variadic functions are defined by hand below.
    static constexpr const char* all[] = {DIVOR_CURL_FUNCTIONS(DIVOR_CURL_FUNCTION_NAME) "curl_easy_setopt",
                                          "curl_easy_getinfo"};
#undef DIVOR_CURL_FUNCTION_NAME
    return all;
}

void open() {
    for (const char* name : functions()) function(name);
}

void* function(const char* name) {
    void* handle = opened();
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* reason = dlerror();
        throw LoadError(std::string(fileName()) + " has no function " + name + ": " +
                        (reason != nullptr ? reason : "no address"),
                        name);
    }
    return address;
}

}  // namespace CurlLibrary

#define DIVOR_CURL_FORWARD(result, name, parameters, arguments)                                            \
    extern "C" result name parameters {                                                                    \
        static const auto real = std::bit_cast<decltype(&::name)>(CurlLibrary::function(#name));           \
        return real arguments;                                                                             \
    }
DIVOR_CURL_FUNCTIONS(DIVOR_CURL_FORWARD)
#undef DIVOR_CURL_FORWARD
#undef DIVOR_CURL_FUNCTIONS

// The two variadic functions keep libcurl's own signatures, whose last named
// parameter is an enumeration. Clang warns that va_start after a parameter
// that promotes is undefined; every ABI this builds for passes such an
// enumeration exactly as the int it promotes to, as libcurl's own definitions
// of these functions rely on.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says what its one argument is (libcurl reads it the same
// way): a long, an offset, or a pointer (to data, text, a list, a blob or a
// callback; all are passed alike on the platforms this builds for). The name
// stands in parentheses so that curl.h's checking macro of the same name does
// not expand here.
extern "C" CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
    static const auto real = std::bit_cast<SetOption>(CurlLibrary::function("curl_easy_setopt"));
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = real(easy, option, va_arg(arguments, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        result = real(easy, option, va_arg(arguments, curl_off_t));
    } else {
        result = real(easy, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

// Every piece of information is written through the one pointer passed.
extern "C" CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO information, ...) {
    static const auto real = std::bit_cast<GetInformation>(CurlLibrary::function("curl_easy_getinfo"));
    va_list arguments;
    va_start(arguments, information);
    const CURLcode result = real(easy, information, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
