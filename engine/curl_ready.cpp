/*
 * Runs curl_global_init once per process, then re-opens the object defining curl_easy_init with
 * RTLD_NOLOAD and RTLD_NODELETE, pinning it in memory.
 */
#include "engine/curl_ready.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>

namespace lumarkin::filter {

void PrepareCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 && info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

}  // namespace lumarkin::filter
