// The C library's name look-ups, interposed. A look-up of a listed host (a
// host entry, or a name of a subscribed list) that the filter refuses at
// its level's hours is made, and the addresses it finds remembered
// (refused_names.h): a connection to them must name its host, which the
// host rule then judges, so that a browser shows the block page where it
// would otherwise say the server was not found. A search service's name
// whose SafeSearch is on is looked up as its SafeSearch host.
#include <netdb.h>

#include <cstring>

#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/hooks.h"
#include "winsock/host_lists.h"
#include "winsock/image_mapping.h"
#include "winsock/real_functions.h"
#include "winsock/refused_names.h"
#include "winsock/reports.h"

using namespace lumarkin::winsock;

namespace lumarkin::winsock {

namespace {

// Whether the filter refuses `name` now. An entry that only logs is
// reported here; a refused one is reported by the connection that names
// it (one line for a visit, not one for each look-up too).
bool RefusedName(const char* name, bool reportRefused) {
  if (name == nullptr || ModuleOff()) return false;
  ErrnoGuard guard;
  const filter::ImageView* image = ImageForNewActivity();
  if (image == nullptr) return false;
  std::size_t length = strnlen(name, 1024);
  filter::HostVerdict verdict = JudgeHostName(*image, name, length);
  if (verdict.by == filter::HostVerdict::kEntry && (reportRefused || !verdict.refused)) {
    ReportHost(*image, verdict.entry, name, length);
  }
  return verdict.refused;
}

}  // namespace

bool RefuseLookup(const char* name) { return RefusedName(name, true); }

}  // namespace lumarkin::winsock

INTERCEPTOR(int, getaddrinfo, const char* node, const char* service, const struct addrinfo* hints,
            struct addrinfo** result) {
  if (RefusedName(node, false)) {
    int found = REAL(getaddrinfo)(node, service, hints, result);
    if (found == 0 && result != nullptr) KeepingErrno([&] { RememberAddresses(*result); });
    return found;
  }
  if (const char* safe = SafeSearchName(node)) node = safe;
  return REAL(getaddrinfo)(node, service, hints, result);
}

INTERCEPTOR(struct hostent*, gethostbyname, const char* name) {
  if (RefusedName(name, false)) {
    struct hostent* found = REAL(gethostbyname)(name);
    KeepingErrno([&] { RememberAddresses(found); });
    return found;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname)(name);
}

INTERCEPTOR(struct hostent*, gethostbyname2, const char* name, int family) {
  if (RefusedName(name, false)) {
    struct hostent* found = REAL(gethostbyname2)(name, family);
    KeepingErrno([&] { RememberAddresses(found); });
    return found;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname2)(name, family);
}

INTERCEPTOR(int, gethostbyname_r, const char* name, struct hostent* entry, char* buffer,
            size_t size, struct hostent** result, int* error) {
  if (RefusedName(name, false)) {
    int status = REAL(gethostbyname_r)(name, entry, buffer, size, result, error);
    if (status == 0 && result != nullptr) KeepingErrno([&] { RememberAddresses(*result); });
    return status;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname_r)(name, entry, buffer, size, result, error);
}

INTERCEPTOR(int, gethostbyname2_r, const char* name, int family, struct hostent* entry,
            char* buffer, size_t size, struct hostent** result, int* error) {
  if (RefusedName(name, false)) {
    int status = REAL(gethostbyname2_r)(name, family, entry, buffer, size, result, error);
    if (status == 0 && result != nullptr) KeepingErrno([&] { RememberAddresses(*result); });
    return status;
  }
  if (const char* safe = SafeSearchName(name)) name = safe;
  return REAL(gethostbyname2_r)(name, family, entry, buffer, size, result, error);
}
