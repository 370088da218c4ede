// The subscribed host lists and SafeSearch as the engine runs them, for the
// whole of its session (kept across reloads): the settings of LUMARKIN.INI
// in force (settings/settings_file.h, read and watched by the engine's
// SettingsWatch), the SafeSearch bits they give the image, and the lists'
// worker (worker.h) with the host set it keeps in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/lists/worker.h"
#include "settings/lists.h"

namespace lumarkin::filter::lists {

class HostListsService {
 public:
  // The lists and switches to put in force (the worker gets the lists at
  // the next Start).
  void TakeSettings(const settings::ListsSettings& settings) { settings_ = settings; }
  // The image's kSafeSearch* bits for the SafeSearch switches.
  std::uint16_t SafeSearchBits() const;
  // Starts the worker on the lists, publishing the host set through
  // `publisher`, open on `runtimeFolder`; each set goes to `inForce` (on the worker's thread)
  // before the programs are told of it. While the worker runs, it is only
  // handed the lists when they changed (Update): the set in force stays
  // until the new one replaces it, and `inForce` stays the first one.
  void Start(const std::string& runtimeFolder, Publisher& publisher,
             std::function<void(std::shared_ptr<const MappedHostSet>)> inForce);
  // Ends the worker; the set in force stays published.
  void Stop();
  // From the engine's Poll: writes the worker's lines with `log`.
  void Poll(const std::function<void(const std::string&)>& log);
  // Has the worker look at the lists now (an "Update now" in the settings
  // file: the worker reads its time itself).
  void Wake() { worker_.Wake(); }

 private:
  settings::ListsSettings settings_;
  std::string runtimeFolder_;                     // the worker's, while it runs
  std::vector<settings::HostListSetting> given_;  // the lists the worker has
  ListsWorker worker_;
};

// The image's kSafeSearch* bits for SafeSearch switches.
std::uint16_t SafeSearchBits(const settings::SafeSearchSettings& switches);

}  // namespace lumarkin::filter::lists
