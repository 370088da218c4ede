// The settings file (LUMARKIN.INI, settings/settings_file.h) as the engine
// has it in force, and the engine's one watch of it: the lists and
// SafeSearch, the schedules and the mail login are all taken from one read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/file_stamp.h"
#include "platform/profile.h"
#include "settings/settings_file.h"

namespace lumarkin::filter {

class SettingsWatch {
 public:
  // Reads the file to put it in force: its stamp first, so that a save
  // meanwhile shows at the next look. A line for each value left unread
  // goes to `problems`.
  const settings::Settings& Read(std::vector<std::string>* problems = nullptr) {
    stamp_ = Stamp();
    inForce_ = settings::ReadSettings(settings::kSettingsFileName, problems);
    return inForce_;
  }
  // What the last Read put in force.
  const settings::Settings& InForce() const { return inForce_; }
  // What a save changed of the settings in force.
  struct Saved {
    bool lists = false;      // the lists or the SafeSearch switches
    bool schedules = false;  // the masks (the test clock aside)
  };
  // Whether the file was saved since it was last looked at, and what of it
  // differs from the settings in force (neither: another key, an "Update
  // now"). The settings in force stay as they are until the next Read.
  std::optional<Saved> Changed() {
    FileStamp now = Stamp();
    if (now == stamp_) return std::nullopt;
    stamp_ = now;
    settings::Settings saved = settings::ReadSettings();
    Saved changed;
    changed.lists = saved.lists != inForce_.lists;
    for (int level = 0; level < 3; ++level) {
      changed.schedules = changed.schedules ||
                          !(saved.schedules.levels[level] == inForce_.schedules.levels[level]);
    }
    changed.schedules =
        changed.schedules || !(saved.schedules.noInternet == inForce_.schedules.noInternet);
    return changed;
  }

 private:
  // The file the reader reads: of that name, or one in another case only
  // when there is none.
  static FileStamp Stamp() {
    std::string path = platform::PrivateProfilePath(settings::kSettingsFileName);
    return path.empty() ? FileStamp{} : StampOf(path);
  }

  FileStamp stamp_;
  settings::Settings inForce_;
};

}  // namespace lumarkin::filter
