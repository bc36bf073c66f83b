// libcurl, loaded on its first call rather than with the executable. It brings some thirty
// shared libraries of its own (TLS, Kerberos, LDAP, SSH, IDN) that cost every start-up about
// 4 MiB of resident memory and much of the dynamic loader's time, while only downloads,
// releases and forwarded requests use it. The functions the worker calls are defined here
// under libcurl's own names (so no caller changes) and forward to the library once loaded.
// Without the library, the constructors answer null and the rest an error code.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

// Every libcurl function the worker calls; one added elsewhere fails the link until it is
// listed here too.
#define TARN_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_setopt)          \
  X(curl_easy_perform)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_pause)           \
  X(curl_easy_strerror)        \
  X(curl_easy_cleanup)         \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_multi_init)           \
  X(curl_multi_setopt)         \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_socket_action)  \
  X(curl_multi_info_read)      \
  X(curl_multi_cleanup)        \
  X(curl_share_init)           \
  X(curl_share_setopt)         \
  X(curl_share_cleanup)        \
  X(curl_url)                  \
  X(curl_url_set)              \
  X(curl_url_cleanup)

namespace {

struct CurlLibrary {
#define TARN_CURL_POINTER(name) decltype(&::name) name = nullptr;
  TARN_CURL_FUNCTIONS(TARN_CURL_POINTER)
#undef TARN_CURL_POINTER
};

// The library's functions, or null when it cannot be loaded. Loaded once, never unloaded:
// handles it gave out live as long as their owners.
const CurlLibrary* curl_library() {
  static const CurlLibrary* const loaded = []() -> const CurlLibrary* {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static CurlLibrary lib;
#define TARN_CURL_RESOLVE(name)                                            \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr) return nullptr;
    TARN_CURL_FUNCTIONS(TARN_CURL_RESOLVE)
#undef TARN_CURL_RESOLVE
    return &lib;
  }();
  return loaded;
}

// libcurl's option numbers carry the type of their argument (long, object or function
// pointer, curl_off_t, blob), which is how an option's variadic argument is passed on.
template <class Fn, class Handle, class Option>
auto forward_option(Fn fn, Handle* h, Option option, va_list ap) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return fn(h, option, va_arg(ap, long));
  if (kind >= CURLOPTTYPE_OFF_T && kind < CURLOPTTYPE_BLOB) {
    return fn(h, option, va_arg(ap, curl_off_t));
  }
  return fn(h, option, va_arg(ap, void*));
}

}  // namespace

// The names in parentheses: curl.h may define the variadic ones as checking macros.
// libcurl declares its option parameters as enumerations, so va_start takes an enumeration
// here as libcurl's own definitions do; clang warns about that, the ABI passes it as an int.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" {

CURLcode(curl_global_init)(long flags) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)() {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_easy_init() : nullptr;
}

CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  const CurlLibrary* l = curl_library();
  if (l == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = forward_option(l->curl_easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}

CURLcode(curl_easy_perform)(CURL* h) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_easy_perform(h) : CURLE_FAILED_INIT;
}

// Every info's argument is a pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  const CurlLibrary* l = curl_library();
  if (l == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = l->curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode(curl_easy_pause)(CURL* h, int bitmask) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

const char*(curl_easy_strerror)(CURLcode code) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_easy_strerror(code) : "libcurl cannot be loaded";
}

void(curl_easy_cleanup)(CURL* h) {
  if (const CurlLibrary* l = curl_library()) l->curl_easy_cleanup(h);
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_slist_append(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  if (const CurlLibrary* l = curl_library()) l->curl_slist_free_all(list);
}

CURLM*(curl_multi_init)() {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_multi_init() : nullptr;
}

CURLMcode(curl_multi_setopt)(CURLM* m, CURLMoption option, ...) {
  const CurlLibrary* l = curl_library();
  if (l == nullptr) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = forward_option(l->curl_multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode(curl_multi_add_handle)(CURLM* m, CURL* h) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_remove_handle)(CURLM* m, CURL* h) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_socket_action)(CURLM* m, curl_socket_t s, int ev_bitmask,
                                    int* running_handles) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_multi_socket_action(m, s, ev_bitmask, running_handles) : CURLM_INTERNAL_ERROR;
}

CURLMsg*(curl_multi_info_read)(CURLM* m, int* msgs_in_queue) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_multi_info_read(m, msgs_in_queue) : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* m) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

CURLSH*(curl_share_init)() {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_share_init() : nullptr;
}

// Sharing and unsharing take an int; the lock functions and user data, pointers.
CURLSHcode(curl_share_setopt)(CURLSH* s, CURLSHoption option, ...) {
  const CurlLibrary* l = curl_library();
  if (l == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  const CURLSHcode rc = option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE
                            ? l->curl_share_setopt(s, option, va_arg(ap, int))
                            : l->curl_share_setopt(s, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLSHcode(curl_share_cleanup)(CURLSH* s) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_share_cleanup(s) : CURLSHE_NOT_BUILT_IN;
}

CURLU*(curl_url)() {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_url() : nullptr;
}

CURLUcode(curl_url_set)(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  const CurlLibrary* l = curl_library();
  return l ? l->curl_url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void(curl_url_cleanup)(CURLU* u) {
  if (const CurlLibrary* l = curl_library()) l->curl_url_cleanup(u);
}

}  // extern "C"
#ifdef __clang__
#pragma clang diagnostic pop
#endif
