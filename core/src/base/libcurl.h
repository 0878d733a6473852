#pragma once
// libcurl, opened by the first web request instead of at the program's
// start: with what it pulls in (TLS, Kerberos, LDAP, SSH, IDN …) it is about
// a quarter of the libraries the window would map before main, and most runs
// make no request before their first frame, or none at all. Only the HTTP
// clients (lookup/web.cpp, remote/agent.cpp) include it.

#include <curl/curl.h>

#include <expected>
#include <string>

// Every libcurl function called, without its "curl_" prefix (the prefixed
// names are curl's own type-checking macros).
#define TAVRO_CURL_FUNCTIONS(X)                                                                                   \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_perform) X(easy_pause)      \
  X(easy_reset) X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle)      \
  X(multi_perform) X(multi_poll) X(multi_info_read) X(multi_strerror) X(share_init) X(share_setopt)             \
  X(share_cleanup) X(slist_append) X(slist_free_all)

namespace tavro_core::base {

struct Libcurl {
#define TAVRO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TAVRO_CURL_FUNCTIONS(TAVRO_CURL_MEMBER)
#undef TAVRO_CURL_MEMBER
};

// The library, loaded and globally initialised by the first call from any
// thread. A failure is a display text naming the library, answered again to
// every later call.
std::expected<const Libcurl*, std::string> load_libcurl();

// The loaded library, for code that runs only on handles it made (so
// load_libcurl has answered it).
const Libcurl& libcurl();

}  // namespace tavro_core::base
