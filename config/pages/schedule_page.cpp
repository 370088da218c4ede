/*
 * Schedule page: keeps one hour mask per violation level and one for hours with no Internet in
 * schedules_, plus the open ports last read or written. The radio buttons choose which mask the
 * grid shows; ShownSchedule returns a reference into schedules_ for the chosen one, so the grid's
 * change callback and the Every Hour and No Hour buttons write straight into it. Load reads masks,
 * time zone and ports; Save writes the ports only if they changed, then the schedules. A timer
 * marks the present hour in the grid.
 */
#include "config/pages/schedule_page.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <ctime>

#include "config/dialogs.h"
#include "platform/kernel.h"
#include "settings/ports.h"
#include "settings/settings_file.h"
#include "ui_SchedulePage.h"

namespace lumarkin::config {
namespace {

// Every 20 seconds, so the present-hour mark moves at most 20 seconds after the hour changes.
constexpr int kPresentHourIntervalMs = 20'000;

}  // namespace

SchedulePage::SchedulePage(PageHost& host, Dialogs& dialogs)
    : SettingsPage(host), ui_(std::make_unique<Ui::SchedulePage>()), dialogs_(dialogs) {
  ui_->setupUi(this);
  // toggled fires both for the button turned off and the one turned on; the handler only rereads
  // the buttons, so running twice gives the same result.
  for (QRadioButton* radio : {ui_->RadioButtonScheduleL1, ui_->RadioButtonScheduleL2,
                              ui_->RadioButtonScheduleL3, ui_->RadioButtonScheduleNoInternet}) {
    connect(radio, &QRadioButton::toggled, this, &SchedulePage::RadioButtonScheduleClick);
  }
  ui_->GridSchedule->onChanged = [this] { GridScheduleChange(); };
  connect(ui_->ButtonScheduleEveryHour, &QPushButton::clicked, this,
          &SchedulePage::ButtonScheduleEveryHourClick);
  connect(ui_->ButtonScheduleNoHour, &QPushButton::clicked, this,
          &SchedulePage::ButtonScheduleNoHourClick);
  // Only digits, spaces and commas can be typed.
  ui_->EditOpenPorts->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9 ,]*"), ui_->EditOpenPorts));
  // Only the supervisor's edits count as changes, not the text shown on load.
  connect(ui_->EditOpenPorts, &QLineEdit::textEdited, this, &SchedulePage::EditOpenPortsChange);
  auto* presentHourTimer = new QTimer(this);
  connect(presentHourTimer, &QTimer::timeout, this, &SchedulePage::ShowPresentHour);
  presentHourTimer->start(kPresentHourIntervalMs);
}

SchedulePage::~SchedulePage() = default;

// Level 1 is the fallback when none of the other three buttons is checked.
filter::HourMask& SchedulePage::ShownSchedule() {
  if (ui_->RadioButtonScheduleL2->isChecked()) return schedules_.levels[1];
  if (ui_->RadioButtonScheduleL3->isChecked()) return schedules_.levels[2];
  if (ui_->RadioButtonScheduleNoInternet->isChecked()) return schedules_.noInternet;
  return schedules_.levels[0];
}

void SchedulePage::RadioButtonScheduleClick() {
  ui_->GridSchedule->SetMask(ShownSchedule());
  if (ui_->RadioButtonScheduleNoInternet->isChecked()) {
    ui_->LabelScheduleMeaning->setText(
        "Painted: the hours in which the filtered programs have no Internet at all.");
    return;
  }
  int level = ui_->RadioButtonScheduleL2->isChecked()   ? 2
              : ui_->RadioButtonScheduleL3->isChecked() ? 3
                                                        : 1;
  ui_->LabelScheduleMeaning->setText(
      QString("Painted: the hours in which the entries of violation level %1 count.").arg(level));
}

void SchedulePage::GridScheduleChange() {
  // Copies the grid's whole mask into the schedule chosen by the radio buttons.
  ShownSchedule() = ui_->GridSchedule->Mask();
  host_.SetModified(true);
}

void SchedulePage::ButtonScheduleEveryHourClick() { PaintAll(filter::HourMask::Every()); }

void SchedulePage::ButtonScheduleNoHourClick() { PaintAll(filter::HourMask::None()); }

void SchedulePage::EditOpenPortsChange() { host_.SetModified(true); }

// Every Hour and No Hour.
void SchedulePage::PaintAll(const filter::HourMask& mask) {
  // Pressing a button that changes nothing does not mark the settings as changed.
  if (ShownSchedule() == mask) return;
  ShownSchedule() = mask;
  ui_->GridSchedule->SetMask(ShownSchedule());
  host_.SetModified(true);
}

void SchedulePage::ShowPresentHour() {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Seconds since the epoch plus the zone's offset at that moment give the local hour of the week.
  ui_->GridSchedule->SetPresentHour(filter::LocalHourOfWeek(now + zone_.OffsetAt(now)));
}

void SchedulePage::Load() {
  // What cannot be read shows as the default here; the filter's log names it.
  schedules_ = settings::ReadSchedules();
  zone_ = schedule::SystemZone();
  openPorts_ = settings::ReadOpenPorts();
  ui_->EditOpenPorts->setText(QString::fromStdString(settings::PortsText(openPorts_)));
  RadioButtonScheduleClick();
  ShowPresentHour();
}

bool SchedulePage::Save() {
  // A word that is no port (the validator lets "0" and "99999" through) is
  // left out, as the rules' reader leaves it out.
  std::vector<std::uint16_t> ports =
      settings::ParsePortsText(ui_->EditOpenPorts->text().toStdString());
  // Unchanged ports are not written again; openPorts_ changes only after a successful write, so a
  // failed write is compared and tried again on the next Save.
  bool portsWritten = ports == openPorts_ || settings::WriteOpenPorts(ports);
  if (portsWritten) {
    openPorts_ = ports;
    // The field is rewritten from the parsed ports, showing only the ports that were kept.
    ui_->EditOpenPorts->setText(QString::fromStdString(settings::PortsText(ports)));
  }
  // The schedules are written even when the ports failed; either failure gives the same error
  // naming the settings file's path.
  if (settings::WriteSchedules(schedules_) && portsWritten) return true;
  dialogs_.ShowError(window(),
                     QString("The schedules or the open ports could not be saved in %1.\n\n"
                             "Your changes are kept in this window, but they are not stored yet. "
                             "Fix the problem in that folder, then save again.")
                         .arg(QDir::toNativeSeparators(QString::fromLocal8Bit(
                             platform::WindowsFile(settings::kSettingsFileName).c_str()))));
  return false;
}

}  // namespace lumarkin::config
