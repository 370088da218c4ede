// The subscribed lists' worker: a thread of the engine's own, so that the
// launcher's thread never waits for a download or a compile. It reads each
// list (a file, a folder of categories, or the last good copy of a
// download), downloads those due (daily, or at once on "Update now"),
// compiles the host set only when what it is made of changed (the lists'
// settings, a file's identity, a new download), hands its bytes to the
// engine's publisher (engine/publish/publisher.h) and the set to whoever
// looks names up in the engine, and writes what
// it found of each list to LISTSTAT.INI (settings/lists.h).
//
// A download goes beside the last good copy (<Windows directory>/LISTS/) and
// replaces it only when it reads as a list: some names taken, and no more
// lines refused than taken (a login page, an error page). A download that
// fails or is refused leaves the copy in use, and is tried again an hour
// later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/lists/fetch.h"
#include "engine/lists/host_set_file.h"
#include "engine/publish/publisher.h"
#include "settings/lists.h"

namespace lumarkin::filter::lists {

struct WorkerSettings {
  std::string windowsDirectory;  // the copies of downloads and the status file
  std::string runtimeFolder;     // where the set is published
  // The engine's publisher, open on runtimeFolder for as long as the worker
  // runs; the worker hands it each set's bytes.
  Publisher* publisher = nullptr;
  std::string settingsFile = settings::kSettingsFileName;  // for "Update now"
  FetchSettings fetch;
  std::chrono::seconds refreshInterval{24 * 3600};
  std::chrono::seconds retryInterval{3600};
  // How often files are looked at for a change.
  std::chrono::milliseconds fileCheckInterval{30000};
  // The set now in force (null: none), called on the worker's thread.
  std::function<void(std::shared_ptr<const MappedHostSet>)> inForce;
};

class ListsWorker {
 public:
  ListsWorker();
  ~ListsWorker();  // Stop
  ListsWorker(const ListsWorker&) = delete;
  ListsWorker& operator=(const ListsWorker&) = delete;

  // Starts the thread with these lists (a Start while running stops first).
  void Start(const WorkerSettings& settings, std::vector<settings::HostListSetting> lists);
  // Hands the running thread new lists: it takes them at its next pass
  // (a download or a compile under way ends first), keeps the set in force
  // until the set these lists make is published, and keeps what it knew of
  // a list that stays.
  void Update(std::vector<settings::HostListSetting> lists);
  // Looks at the lists now: a new "Update now" in the settings file is
  // taken up, files are looked at.
  void Wake();
  // Cancels a download or a compile under way and ends the thread.
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // Lines for the violation log (a list that cannot be read, a download
  // refused), taken off the worker; the caller writes them.
  std::vector<std::string> TakeLogLines();
  // Passes over the lists completed since Start (the tests wait for them).
  std::uint64_t Passes() const { return passes_.load(); }

 private:
  struct List;
  void Run();
  void TakeLists(std::vector<settings::HostListSetting> lists);
  void Pass(bool force);
  bool PrepareContent(List& list, bool force, std::int64_t now);
  void RemoveStaleCopies();
  std::uint64_t Digest() const;
  // Compiles and publishes the set when the lists changed; false when a
  // list failed while being read and was left out (compile again).
  bool UpdateSet(std::int64_t now);
  void Note(const std::string& line);

  WorkerSettings settings_;
  std::vector<List> lists_;
  std::shared_ptr<const MappedHostSet> current_;
  std::int64_t handledRequest_ = 0;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::optional<std::vector<settings::HostListSetting>> pendingLists_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::vector<std::string> logLines_;
};

}  // namespace lumarkin::filter::lists
