// lumarkin-policy: a policy folder for the people and scripts that place one.
//
//   lumarkin-policy check [FOLDER]   reads FOLDER (the shared profile's
//                                    policy folder when none is named) as
//                                    the service reads it: says what it
//                                    governs, or names the file and line
//                                    it refuses (exit status 1)
//   lumarkin-policy export FOLDER    writes the settings of the Windows
//                                    directory (WINDIR) as a policy of all
//                                    four parts into FOLDER
//   lumarkin-policy print PART       writes the file of one part (options,
//                                    lists, safesearch, schedules) of those
//                                    settings to standard output
//   lumarkin-policy seed-options     stores the supervised accounts' first
//                                    options in the Windows directory when
//                                    it has none stored yet: the defaults
//                                    with logging on and every level
//                                    logging; stored options (a
//                                    supervisor's) are left as they are
//
// lumarkin-supervise export-policy runs "print" as the service's account,
// whose Windows directory it reads, and writes the files as root; install
// and add run "seed-options" as that account on each new profile's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernel.h"
#include "policy/policy.h"

namespace {

using namespace lumarkin::policy;

constexpr char kUsage[] =
    "usage: lumarkin-policy check [FOLDER]\n"
    "       lumarkin-policy export FOLDER\n"
    "       lumarkin-policy print options|lists|safesearch|schedules\n"
    "       lumarkin-policy seed-options\n";

// A misuse is told on standard error with status 2; asked for (--help),
// the synopsis goes to standard output and the status is 0.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& problem) {
  std::fprintf(stderr, "lumarkin-policy: %s\n", problem.c_str());
  return 1;
}

int Check(const std::string& folder) {
  Policy policy;
  std::string problem;
  if (!ReadPolicy(folder, policy, problem)) return Fail(problem);
  if (policy.Empty()) {
    std::printf("%s: no policy: every setting is the supervisor's\n", folder.c_str());
    return 0;
  }
  std::printf("%s: a sound policy\n", folder.c_str());
  for (Part part : kParts) {
    std::printf("  %-15s %s\n", PartFile(part),
                policy.Governs(part) ? "governs its settings" : "absent: the supervisor's");
  }
  return 0;
}

int Export(const std::string& folder) {
  Policy policy;
  std::string problem;
  if (!PresentSettings(policy, problem) || !ExportPolicy(policy, folder, problem)) {
    return Fail(problem);
  }
  std::printf("exported to %s\n", folder.c_str());
  return 0;
}

int Print(const std::string& name) {
  std::optional<Part> part = PartNamed(name);
  if (!part) return Usage();
  Policy policy;
  std::string problem;
  if (!PresentSettings(policy, problem)) return Fail(problem);
  std::string text = PartText(policy, *part);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Fail(std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

// The per-user defaults log nothing, which suits a user filtering their own
// programs; for supervised accounts an empty Access Log would then look like
// children who met nothing, so their profiles start with every level
// logging. Anything already under the stored options' name (a damaged file
// or a link included) is the supervisor's, and is left alone.
int SeedOptions() {
  const std::string folder = lumarkin::platform::WindowsDirectory();
  struct stat info {};
  if (folder.empty() || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Fail("no Windows directory (WINDIR) to seed");
  }
  if (geteuid() == 0 && info.st_uid != 0)
    return Fail(folder + " is not root's: run this as its owner");
  const std::string stored = lumarkin::platform::WindowsFile("VARNOSK.DAT");
  if (lstat(stored.c_str(), &info) == 0) return 0;
  if (errno != ENOENT) return Fail(stored + ": " + std::strerror(errno));
  OptionsRecord* record = VARNOSK_Alloc();
  if (record == nullptr) return Fail("out of memory");
  VARNOSK_Load(record);
  record->EnableLogging = 1;
  for (LevelActions& level : record->Levels) level.Log = 1;
  const bool saved = VARNOSK_Save(record) != 0;
  const int error = errno;
  VARNOSK_Free(record);
  if (!saved) return Fail(stored + " could not be written: " + std::strerror(error));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if ((command == "--help" || command == "-h") && argc == 2) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "check" && argc <= 3) return Check(argc == 3 ? argv[2] : PolicyFolder({}));
  if (command == "export" && argc == 3) return Export(argv[2]);
  if (command == "print" && argc == 3) return Print(argv[2]);
  if (command == "seed-options" && argc == 2) return SeedOptions();
  return Usage();
}
