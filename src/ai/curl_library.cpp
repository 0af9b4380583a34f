/*
 * Loads libcurl at run time with dlopen and fills a process-wide table of function pointers, so
 * the rest of the program reaches libcurl only through that table. LoadCurl runs load once under
 * std::call_once and hands every caller the same pointer or the same error. load binds each
 * symbol, reports the first name that could not be found, and then runs curl_global_init before
 * returning the static table.
 */
#include "ai/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace brivane {
namespace {

// The library's soname: the ABI the headers describe.
constexpr const char* kLibrary = "libcurl.so.4";

// The looked-up value is stored in slot even when it is null. Only the first missing name is kept,
// so the error names the earliest failed symbol in binding order.
template <class F> bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

Result<const CurlLibrary*> load() {
  // Static, so the returned pointer stays valid after load returns. On failure the table may be
  // partly filled, but it is never returned.
  static CurlLibrary lib;
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Error{std::string("加载HTTP客户端库失败: ") + (why ? why : kLibrary)};
  }
  std::string missing;
  bind(handle, "curl_global_init", lib.global_init, missing);
  bind(handle, "curl_easy_init", lib.easy_init, missing);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  bind(handle, "curl_easy_perform", lib.easy_perform, missing);
  bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  bind(handle, "curl_multi_init", lib.multi_init, missing);
  bind(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
  bind(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
  bind(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
  bind(handle, "curl_multi_perform", lib.multi_perform, missing);
  bind(handle, "curl_multi_poll", lib.multi_poll, missing);
  bind(handle, "curl_multi_wakeup", lib.multi_wakeup, missing);
  bind(handle, "curl_multi_info_read", lib.multi_info_read, missing);
  bind(handle, "curl_multi_strerror", lib.multi_strerror, missing);
  bind(handle, "curl_slist_append", lib.slist_append, missing);
  bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  // The handle stays open for the life of the process: transfers may run
  // until the very end.
  if (!missing.empty()) {
    return Error{std::string("加载HTTP客户端库失败: ") + kLibrary + " 缺少 " + missing};
  }
  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error{std::string("初始化HTTP客户端失败: ") + lib.easy_strerror(rc)};
  }
  return &lib;
}

} // namespace

Result<const CurlLibrary*> LoadCurl() {
  static std::once_flag once;
  // The once_flag makes load run only once, even when threads race. Its result, success or error,
  // is copied to every later caller, so a failed load is never retried.
  static Result<const CurlLibrary*> loaded = Error{"not loaded"};
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

} // namespace brivane
