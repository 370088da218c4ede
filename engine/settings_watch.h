// The settings file (LUMARKIN.INI, settings/settings_file.h) as the engine
// has it in force, and the engine's one watch of it: the lists and
// SafeSearch, the schedules and the mail login are all taken from one read.
#pragma once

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
  // Whether the file was saved since it was last looked at; when it was,
  // `saved` gets what it holds now (the settings in force stay as they are
  // until the next Read).
  bool Changed(settings::Settings& saved) {
    FileStamp now = Stamp();
    if (now == stamp_) return false;
    stamp_ = now;
    saved = settings::ReadSettings();
    return true;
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
