#pragma once

#include "util/error.h"

#include <curl/curl.h>

namespace brivane {

// The libcurl functions this program calls. libcurl is loaded when the first
// HTTP request is made, not when the program starts: with its dependencies
// (TLS, LDAP, Kerberos, IDN, compression libraries) loading and initialising it
// costs more than all the rest of the start-up, and a server that only answers
// SSH log-ins until the first chat never needs it.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads and initialises libcurl on the first call; later calls return the same
// table, or the same error when it could not be loaded. Safe from any thread.
Result<const CurlLibrary*> LoadCurl();

} // namespace brivane
