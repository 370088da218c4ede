// lumarkin-failmail UNIT: tells the supervisor by mail that the filter
// service UNIT (lumarkin.service, or lumarkin@PROFILE.service) failed, by
// the settings of that service's Windows directory, as its engine's mailer
// would send (failure_mail.h). Run by lumarkin-failed@.service, which
// systemd starts when the service fails (OnFailure=), as the service's
// account, so it reads the options and the mail login as the engine does.
//
// The Windows directory is WINDIR when set, else the one the unit runs on
// (/var/lib/lumarkin/windows, or /var/lib/lumarkin/profiles/PROFILE); the
// accounts named are the profile's in LUMARKIN_SUPERVISED, else
// /etc/lumarkin/supervised.conf. Exit 0 when the mail went out or
// notification is off, 1 when it could not be sent, 2 for a wrong call.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mail/failure_mail.h"
#include "engine/service.h"
#include "format/supervised_list.h"
#include "options/varnosk.h"

namespace {

using namespace lumarkin::filter;

constexpr char kStateDirectory[] = "/var/lib/lumarkin";

// The profile of a service unit's name: "" for lumarkin.service; false for
// a name that is no filter service's.
bool ProfileOfUnit(const std::string& unit, std::string& profile) {
  constexpr std::string_view kShared = "lumarkin.service", kPrefix = "lumarkin@",
                             kSuffix = ".service";
  if (unit == kShared) {
    profile.clear();
    return true;
  }
  if (unit.size() <= kPrefix.size() + kSuffix.size() || !unit.starts_with(kPrefix) ||
      !unit.ends_with(kSuffix))
    return false;
  profile = unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size());
  return IsProfileName(profile.data(), profile.size());
}

std::string AccountName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return "uid " + std::to_string(uid);
  return found->pw_name;
}

std::vector<std::string> ProfileAccounts(const std::string& profile) {
  const char* configured = std::getenv("LUMARKIN_SUPERVISED");
  std::ifstream list(configured != nullptr && *configured != '\0' ? configured
                                                                  : kSupervisedListPath);
  const std::string text{std::istreambuf_iterator<char>(list), {}};
  std::vector<std::string> names;
  for (uid_t uid : ParseSupervisedUids(text, profile)) names.push_back(AccountName(uid));
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  if (argc != 2 || !ProfileOfUnit(argv[1], profile)) {
    std::fprintf(stderr,
                 "usage: lumarkin-failmail UNIT\n"
                 "UNIT: lumarkin.service or lumarkin@PROFILE.service\n");
    return 2;
  }
  const std::string unit = argv[1];
  const char* windir = std::getenv("WINDIR");
  if (windir == nullptr || *windir == '\0') {
    const std::string folder = profile.empty()
                                   ? std::string(kStateDirectory) + "/windows"
                                   : std::string(kStateDirectory) + "/profiles/" + profile;
    setenv("WINDIR", folder.c_str(), 1);
  }
  OptionsRecord* record = VARNOSK_Alloc();
  if (record == nullptr || VARNOSK_Load(record) == 0) {
    std::fprintf(stderr, "lumarkin-failmail: the options of %s could not be read\n",
                 std::getenv("WINDIR"));
    return 1;
  }
  MailSettings settings = MailSettingsFromOptions(*record, "");
  VARNOSK_Free(record);
  settings.profile = profile;
  if (!settings.enabled) {
    std::printf("lumarkin-failmail: mail to the supervisor is off; %s failed unannounced\n",
                unit.c_str());
    return 0;
  }
  const std::string failure = SendFailureMail(settings, unit, ProfileAccounts(profile));
  if (!failure.empty()) {
    std::fprintf(stderr, "lumarkin-failmail: the notice that %s failed was not sent: %s\n",
                 unit.c_str(), failure.c_str());
    return 1;
  }
  std::printf("lumarkin-failmail: the supervisor %s was told that %s failed\n",
              settings.supervisorAddress.c_str(), unit.c_str());
  return 0;
}
