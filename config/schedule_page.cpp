// The Schedules page: for each violation level the hours of the week in
// which its entries count, and the hours in which the filtered programs have
// no Internet at all, painted on a week of hours (week_grid.h). The page
// edits the window's copy; the window's Save writes it to the settings file
// (settings/settings_file.h) before the stored options, and Reload All Settings
// reads it again. The present hour, by the machine's zone as the filter
// reckons it, is framed and kept up to date. Below, the outbound ports the
// supervised accounts' programs may use besides the Web and name look-ups
// (settings/ports.h; the network rules refuse every other), kept in the
// same file and saved with the schedules.
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <ctime>

#include "config/main_form.h"
#include "platform/kernel.h"
#include "settings/ports.h"

namespace lumarkin::config {
namespace {

constexpr int kPresentHourIntervalMs = 20'000;

}  // namespace

void TMainForm::ConnectScheduleHandlers() {
  for (QRadioButton* radio : {ui.RadioButtonScheduleL1, ui.RadioButtonScheduleL2,
                              ui.RadioButtonScheduleL3, ui.RadioButtonScheduleNoInternet}) {
    connect(radio, &QRadioButton::toggled, this, &TMainForm::RadioButtonScheduleClick);
  }
  ui.GridSchedule->onChanged = [this] { GridScheduleChange(); };
  connect(ui.ButtonScheduleEveryHour, &QPushButton::clicked, this,
          &TMainForm::ButtonScheduleEveryHourClick);
  connect(ui.ButtonScheduleNoHour, &QPushButton::clicked, this,
          &TMainForm::ButtonScheduleNoHourClick);
  ui.EditOpenPorts->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9 ,]*"), ui.EditOpenPorts));
  // Only the supervisor's edits count as changes, not the text shown on load.
  connect(ui.EditOpenPorts, &QLineEdit::textEdited, this, &TMainForm::EditOpenPortsChange);
  presentHourTimer_ = new QTimer(this);
  connect(presentHourTimer_, &QTimer::timeout, this, &TMainForm::ShowPresentHour);
  presentHourTimer_->start(kPresentHourIntervalMs);
}

filter::HourMask& TMainForm::ShownSchedule() {
  if (ui.RadioButtonScheduleL2->isChecked()) return schedules_.levels[1];
  if (ui.RadioButtonScheduleL3->isChecked()) return schedules_.levels[2];
  if (ui.RadioButtonScheduleNoInternet->isChecked()) return schedules_.noInternet;
  return schedules_.levels[0];
}

void TMainForm::RadioButtonScheduleClick() {
  ui.GridSchedule->SetMask(ShownSchedule());
  if (ui.RadioButtonScheduleNoInternet->isChecked()) {
    ui.LabelScheduleMeaning->setText(
        "Painted: the hours in which the filtered programs have no Internet at all.");
    return;
  }
  int level = ui.RadioButtonScheduleL2->isChecked()   ? 2
              : ui.RadioButtonScheduleL3->isChecked() ? 3
                                                      : 1;
  ui.LabelScheduleMeaning->setText(
      QString("Painted: the hours in which the entries of violation level %1 count.").arg(level));
}

void TMainForm::GridScheduleChange() {
  ShownSchedule() = ui.GridSchedule->Mask();
  SetModified(true);
}

void TMainForm::ButtonScheduleEveryHourClick() {
  if (ShownSchedule() == filter::HourMask::Every()) return;
  ShownSchedule() = filter::HourMask::Every();
  ui.GridSchedule->SetMask(ShownSchedule());
  SetModified(true);
}

void TMainForm::ButtonScheduleNoHourClick() {
  if (ShownSchedule() == filter::HourMask::None()) return;
  ShownSchedule() = filter::HourMask::None();
  ui.GridSchedule->SetMask(ShownSchedule());
  SetModified(true);
}

void TMainForm::EditOpenPortsChange() { SetModified(true); }

void TMainForm::ShowPresentHour() {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  ui.GridSchedule->SetPresentHour(filter::LocalHourOfWeek(now + zone_.OffsetAt(now)));
}

void TMainForm::LoadSchedules() {
  // What cannot be read shows as the default here; the filter's log names it.
  schedules_ = settings::ReadSchedules();
  zone_ = schedule::SystemZone();
  openPorts_ = settings::ReadOpenPorts();
  ui.EditOpenPorts->setText(QString::fromStdString(settings::PortsText(openPorts_)));
  RadioButtonScheduleClick();
  ShowPresentHour();
}

bool TMainForm::SaveSchedules() {
  // A word that is no port (the validator lets "0" and "99999" through) is
  // left out, as the rules' reader leaves it out.
  std::vector<std::uint16_t> ports =
      settings::ParsePortsText(ui.EditOpenPorts->text().toStdString());
  bool portsWritten = ports == openPorts_ || settings::WriteOpenPorts(ports);
  if (portsWritten) {
    openPorts_ = ports;
    ui.EditOpenPorts->setText(QString::fromStdString(settings::PortsText(ports)));
  }
  if (settings::WriteSchedules(schedules_) && portsWritten) return true;
  dialogs_.ShowError(this,
                     QString("The schedules or the open ports could not be saved in %1.\n\n"
                             "Your changes are kept in this window, but they are not stored yet. "
                             "Fix the problem in that folder, then save again.")
                         .arg(QDir::toNativeSeparators(QString::fromLocal8Bit(
                             platform::WindowsFile(settings::kSettingsFileName).c_str()))));
  return false;
}

}  // namespace lumarkin::config
