// A whole filter for end-to-end tests: a temporary Windows directory with the
// launcher, the engine and the options library installed, the options set
// as a test wants them, the launcher running with the engine started, local
// servers, and real client programs run with the sockets module preloaded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "options/varnosk.h"
#include "tests/launcher/fixture.h"

namespace filter_test {

using namespace std::chrono_literals;

struct Finished {
  int exitCode = -1;  // 128 + signal when ended by one; -1 on a time-out
  std::string out;
  std::string err;
};

// The lists of a record, resolved.
struct Lists {
  ScanList* phrases;
  ScanList* domains;
  ScanList* groups;
};

// Appends an entry to a list.
void AddEntry(ScanList* list, const std::string& text, int level = 1);
// Empties a list.
void ClearList(ScanList* list);

class FilterRig {
 public:
  FilterRig();
  ~FilterRig();
  FilterRig(const FilterRig&) = delete;
  FilterRig& operator=(const FilterRig&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Windows() const { return windows_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Loads the stored options (the defaults at first), lets `change` edit
  // them and saves them. The lists are emptied first unless `keepDefaults`.
  void SetOptions(const std::function<void(OptionsRecord&, const Lists&)>& change,
                  bool keepDefaults = false);
  // Starts the launcher and a program that uses the sockets module, and
  // waits until the engine has published its image. With
  // `launcherPreloaded`, the launcher runs with the sockets module
  // preloaded, as every program of a filtered session does.
  void StartFilter(bool launcherPreloaded = false);
  // The reload message, as the configuration program sends it after a save;
  // returns once the engine has published anew.
  void Reload();
  // The generation of the image in force (0: none); waits until one newer
  // than `after` is in force (false at the deadline).
  std::uint64_t PublishedGeneration() const;
  bool WaitForPublication(std::uint64_t after, std::chrono::milliseconds timeout) const;
  // The generation of the subscribed lists' host set the control block
  // announces (0: none).
  std::uint64_t AnnouncedHostSet() const;
  // Ends the launcher with SIGKILL.
  void KillLauncher();
  // Asks the launcher to end (SIGTERM, as a session's end does) and waits
  // until it has.
  void EndLauncher();
  // Starts the launcher again and waits until its window is there; the
  // engine starts at its first step.
  void StartLauncher();
  bool LauncherRunning() const;

  // Runs a program to its end (at most `timeout`), with the sockets module
  // preloaded when `filtered`, in the root folder, with `input` on its
  // standard input.
  Finished Run(const std::vector<std::string>& argv, bool filtered = true,
               const std::string& input = {}, std::chrono::milliseconds timeout = 30s,
               const std::map<std::string, std::string>& extraEnvironment = {});
  // Starts a server program that prints its port as its first line; it is
  // ended with the rig. Returns the port.
  int StartServer(const std::vector<std::string>& argv);
  // Starts tests/winsock/servers.py in a mode (see there).
  int StartScriptServer(const std::vector<std::string>& arguments);

  // A throwaway certificate and key for `name` and 127.0.0.1: made once.
  std::string Certificate();
  std::string CertificateKey() const { return root_ + "/server.key"; }

  // FILT.LOG as it stands ("" when there is none).
  std::string Log() const;
  // Waits until FILT.LOG holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const;

  // Writes a file under the root folder (folders made as needed).
  void WriteFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::string& name) const;

  // The environment the rig gives programs (WINDIR set; proxies unset).
  std::vector<std::string> Environment(bool filtered,
                                       const std::map<std::string, std::string>& extra) const;
  // Starts a program in the root folder, leading a process group of its
  // own, with the given descriptors (-1: inherited) as its standard input,
  // output and error; its pid, or -1. The caller waits for it.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              int out, int err, int in) const;

 private:
  void EndChildren();

  std::string root_;
  std::string windows_;
  std::string previousWindir_;
  bool hadWindir_ = false;
  pid_t launcher_ = 0;
  pid_t socketsPeer_ = 0;
  std::vector<pid_t> servers_;
};

// Waits until `condition` holds, polling (the launcher tests' own).
using launcher_test::WaitUntil;

// Whether a program's output is the block page (format/block_page.h) that
// answers a request for `host`.
inline bool ShowsBlockPage(const std::string& out, const std::string& host) {
  return out.find("<title>Refused by the filter</title>") != std::string::npos &&
         out.find("refused <b>" + host + "</b>") != std::string::npos;
}

}  // namespace filter_test
