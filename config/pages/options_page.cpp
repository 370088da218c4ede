/*
 * Options page: a table pairs each check box member of the form with a field of the options
 * record, through pointers to members. The constructor connects each box to CheckBoxClick with its
 * field, which writes 1 or 0 into the host's record, and Load copies the record's fields back into
 * the boxes.
 */
#include "config/pages/options_page.h"

#include <QCheckBox>
#include <QPushButton>

#include "ui_OptionsPage.h"

namespace lumarkin::config {

namespace {

// Each switch and its field of the options record.
struct Switch {
  // Pointers to members, so one table serves both the form and the record.
  QCheckBox* Ui::OptionsPage::*box;
  uint16_t OptionsRecord::*flag;
};

constexpr Switch kSwitches[] = {
    {&Ui::OptionsPage::CheckBoxEnableSystem, &OptionsRecord::EnableSystem},
    {&Ui::OptionsPage::CheckBoxEnableLogging, &OptionsRecord::EnableLogging},
    {&Ui::OptionsPage::CheckBoxEnableNotification, &OptionsRecord::EnableNotification},
    {&Ui::OptionsPage::CheckBoxEnablePhraseScanning, &OptionsRecord::EnablePhraseScanning},
    {&Ui::OptionsPage::CheckBoxEnableDomainScanning, &OptionsRecord::EnableDomainScanning},
    {&Ui::OptionsPage::CheckBoxEnableNewsGroupsScanning, &OptionsRecord::EnableNewsGroupsScanning},
};

}  // namespace

OptionsPage::OptionsPage(PageHost& host)
    : SettingsPage(host), ui_(std::make_unique<Ui::OptionsPage>()) {
  ui_->setupUi(this);
  for (const Switch& item : kSwitches) {
    // The box of this entry, taken from the form object.
    QCheckBox* box = (*ui_).*item.box;
    connect(box, &QCheckBox::toggled, this,
            [this, box, flag = item.flag] { CheckBoxClick(box, flag); });
  }
  connect(ui_->ButtonSaveAllSettings, &QPushButton::clicked, this,
          &OptionsPage::ButtonSaveAllSettingsClick);
  connect(ui_->ButtonLoadAllSettings, &QPushButton::clicked, this,
          &OptionsPage::ButtonLoadAllSettingsClick);
}

OptionsPage::~OptionsPage() = default;

void OptionsPage::CheckBoxClick(const QCheckBox* box, uint16_t OptionsRecord::*flag) {
  // Without a record a toggle changes nothing and is not marked as a change.
  if (Record() == nullptr) return;
  Record()->*flag = box->isChecked() ? 1 : 0;
  host_.SetModified(true);
  // Run on every toggle, so the log notice follows the logging switch as soon as it changes.
  host_.ShowLoggingOff();
}

void OptionsPage::ButtonSaveAllSettingsClick() { host_.SaveAllSettings(); }

void OptionsPage::ButtonLoadAllSettingsClick() { host_.LoadAllSettings(); }

void OptionsPage::Load() {
  for (const Switch& item : kSwitches) ((*ui_).*item.box)->setChecked(Record()->*item.flag != 0);
}

}  // namespace lumarkin::config
