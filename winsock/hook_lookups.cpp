// The C library's name look-ups, interposed: a look-up of a listed host
// (a host entry, or a name of a subscribed list) that the filter refuses at
// its level's hours fails as a look-up of a name that does not exist; a
// search service's name whose SafeSearch is on is looked up as its
// SafeSearch host.
#include <netdb.h>

#include <cstring>

#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/hooks.h"
#include "winsock/host_lists.h"
#include "winsock/image_mapping.h"
#include "winsock/real_functions.h"
#include "winsock/reports.h"

using namespace lumarkin::winsock;

namespace lumarkin::winsock {

bool RefuseLookup(const char* name) {
  if (name == nullptr || ModuleOff()) return false;
  ErrnoGuard guard;
  const filter::ImageView* image = ImageForNewActivity();
  if (image == nullptr) return false;
  std::size_t length = strnlen(name, 1024);
  filter::HostVerdict verdict = JudgeHostName(*image, name, length);
  if (verdict.by == filter::HostVerdict::kEntry) ReportHost(*image, verdict.entry, name, length);
  return verdict.refused;
}

}  // namespace lumarkin::winsock

INTERCEPTOR(int, getaddrinfo, const char* node, const char* service, const struct addrinfo* hints,
            struct addrinfo** result) {
  if (RefuseLookup(node)) return EAI_NONAME;
  if (const char* safe = SafeSearchName(node)) node = safe;
  return REAL(getaddrinfo)(node, service, hints, result);
}

INTERCEPTOR(struct hostent*, gethostbyname, const char* name) {
  if (RefuseLookup(name)) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname)(name);
}

INTERCEPTOR(struct hostent*, gethostbyname2, const char* name, int family) {
  if (RefuseLookup(name)) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname2)(name, family);
}

INTERCEPTOR(int, gethostbyname_r, const char* name, struct hostent* entry, char* buffer,
            size_t size, struct hostent** result, int* error) {
  if (RefuseLookup(name)) {
    if (result != nullptr) *result = nullptr;
    if (error != nullptr) *error = HOST_NOT_FOUND;
    return 0;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname_r)(name, entry, buffer, size, result, error);
}

INTERCEPTOR(int, gethostbyname2_r, const char* name, int family, struct hostent* entry,
            char* buffer, size_t size, struct hostent** result, int* error) {
  if (RefuseLookup(name)) {
    if (result != nullptr) *result = nullptr;
    if (error != nullptr) *error = HOST_NOT_FOUND;
    return 0;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname2_r)(name, family, entry, buffer, size, result, error);
}
