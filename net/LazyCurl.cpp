// libcurl, loaded when the first download starts instead of at program start: its
// dependencies (TLS, LDAP, PKCS#11) would otherwise load and initialise in every client,
// the headless session included, which never downloads anything.
#include <cstdarg>
#include <curl/curl.h>
#include <dlfcn.h>
#include <mutex>

namespace {

struct Curl
{
    CURLcode (*globalInit)(long) = nullptr;
    CURL* (*easyInit)() = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    bool loaded = false;
};

template <typename Function> void Resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
}

const Curl& Library()
{
    static Curl curl;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        Resolve(library, "curl_global_init", curl.globalInit);
        Resolve(library, "curl_easy_init", curl.easyInit);
        Resolve(library, "curl_easy_setopt", curl.easySetopt);
        Resolve(library, "curl_easy_perform", curl.easyPerform);
        Resolve(library, "curl_easy_getinfo", curl.easyGetinfo);
        Resolve(library, "curl_easy_cleanup", curl.easyCleanup);
        curl.loaded = curl.globalInit && curl.easyInit && curl.easySetopt && curl.easyPerform &&
                      curl.easyGetinfo && curl.easyCleanup;
    });
    return curl;
}

} // namespace

// The few entry points the client uses, forwarded to the loaded library. Without it no
// handle is made, and every download fails as one that cannot connect.
extern "C" {

CURLcode curl_global_init(long flags)
{
    return Library().loaded ? Library().globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    return Library().loaded ? Library().easyInit() : nullptr;
}

// curl's own prototypes end their fixed parameters with an enum, which is int-sized and
// left alone by default argument promotion; clang warns about any enum there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    // Each option takes one argument whose type its number range tells.
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = Library().easySetopt(curl, option, va_arg(args, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        result = Library().easySetopt(curl, option, va_arg(args, curl_off_t));
    else
        result = Library().easySetopt(curl, option, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* curl)
{
    return Library().easyPerform(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    va_list args;
    va_start(args, info);
    const CURLcode result = Library().easyGetinfo(curl, info, va_arg(args, void*));
    va_end(args);
    return result;
}

#pragma GCC diagnostic pop

void curl_easy_cleanup(CURL* curl)
{
    Library().easyCleanup(curl);
}

} // extern "C"
