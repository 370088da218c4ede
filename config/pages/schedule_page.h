// The Schedule page: for each violation level the hours of the week in
// which its entries count, and the hours in which the filtered programs have
// no Internet at all, painted on a week of hours (config/week_grid.h). The
// page edits its own copy; the window's Save writes it to the settings file
// (settings/settings_file.h) before the stored options, and Reload All Settings
// reads it again. The present hour, by the machine's zone as the filter
// reckons it, is framed and kept up to date. Below, the outbound ports the
// supervised accounts' programs may use besides the Web and name look-ups
// (settings/ports.h; the network rules refuse every other), kept in the
// same file and saved with the schedules.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/pages/page.h"
#include "schedule/settings.h"
#include "schedule/zone.h"

namespace Ui {
class SchedulePage;
}

namespace lumarkin::config {

class Dialogs;

class SchedulePage final : public SettingsPage {
 public:
  SchedulePage(PageHost& host, Dialogs& dialogs);
  ~SchedulePage() override;

  // Reads the schedules, the zone and the open ports.
  void Load() override;
  // Writes the schedules and the open ports; false after telling the
  // supervisor why.
  bool Save();
  // Frames the present hour anew.
  void ShowPresentHour();

 private:
  filter::HourMask& ShownSchedule();
  void RadioButtonScheduleClick();
  void GridScheduleChange();
  void ButtonScheduleEveryHourClick();
  void ButtonScheduleNoHourClick();
  void PaintAll(const filter::HourMask& mask);
  void EditOpenPortsChange();

  std::unique_ptr<Ui::SchedulePage> ui_;
  Dialogs& dialogs_;
  // The schedules as shown, and the machine's zone, by which the present
  // hour is framed.
  schedule::ScheduleSettings schedules_;
  schedule::Zone zone_;
  // The supervised accounts' open ports as read; the edit's text is written
  // on Save only when it says other ports.
  std::vector<std::uint16_t> openPorts_;
};

}  // namespace lumarkin::config
