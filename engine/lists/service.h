// The subscribed host lists and SafeSearch as the engine runs them, for the
// whole of its session (kept across reloads): the settings of LUMARKIN.INI
// (settings/lists.h), the SafeSearch bits they give the image, and the
// lists' worker (worker.h) with the host set it keeps in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_stamp.h"
#include "engine/lists/worker.h"
#include "settings/lists.h"

namespace lumarkin::filter::lists {

class HostListsService {
 public:
  // Reads LUMARKIN.INI of the Windows directory.
  void ReadSettings();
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
  // From the engine's Poll: writes the worker's lines with `log`, and says
  // whether LUMARKIN.INI changed its lists or switches, so that the engine
  // starts anew; an "Update now" alone goes to the worker.
  bool Poll(const std::function<void(const std::string&)>& log);

 private:
  static FileStamp SettingsStamp();

  settings::ListsSettings settings_;
  FileStamp stamp_;
  std::string runtimeFolder_;                     // the worker's, while it runs
  std::vector<settings::HostListSetting> given_;  // the lists the worker has
  ListsWorker worker_;
};

// The image's kSafeSearch* bits for SafeSearch switches.
std::uint16_t SafeSearchBits(const settings::SafeSearchSettings& switches);

}  // namespace lumarkin::filter::lists
