/*
 * Shows and edits which actions (censor, log, email, disconnect) each of the three violation
 * levels takes, one check box per level and action. The table kActions ties each box to its level
 * and flag, so one constructor loop and one Load loop serve all twelve boxes. A toggled box writes
 * its flag into the options record and marks the window modified; Load sets every box from the
 * record.
 */
#include "config/pages/levels_page.h"

#include <QCheckBox>

#include "ui_LevelsPage.h"

namespace lumarkin::config {

namespace {

// Each check box, its level and its action.
struct Action {
  QCheckBox* Ui::LevelsPage::*box;
  int level;
  uint16_t LevelActions::*flag;
};

// The level is the index into Levels, one below the box's number: CheckBoxL2Log stores
// Levels[1].Log.
constexpr Action kActions[] = {
    {&Ui::LevelsPage::CheckBoxL1Censor, 0, &LevelActions::Censor},
    {&Ui::LevelsPage::CheckBoxL1Log, 0, &LevelActions::Log},
    {&Ui::LevelsPage::CheckBoxL1email, 0, &LevelActions::Email},
    {&Ui::LevelsPage::CheckBoxL1Disconnect, 0, &LevelActions::Disconnect},
    {&Ui::LevelsPage::CheckBoxL2Censor, 1, &LevelActions::Censor},
    {&Ui::LevelsPage::CheckBoxL2Log, 1, &LevelActions::Log},
    {&Ui::LevelsPage::CheckBoxL2email, 1, &LevelActions::Email},
    {&Ui::LevelsPage::CheckBoxL2Disconnect, 1, &LevelActions::Disconnect},
    {&Ui::LevelsPage::CheckBoxL3Censor, 2, &LevelActions::Censor},
    {&Ui::LevelsPage::CheckBoxL3Log, 2, &LevelActions::Log},
    {&Ui::LevelsPage::CheckBoxL3email, 2, &LevelActions::Email},
    {&Ui::LevelsPage::CheckBoxL3Disconnect, 2, &LevelActions::Disconnect},
};

}  // namespace

LevelsPage::LevelsPage(PageHost& host)
    : SettingsPage(host), ui_(std::make_unique<Ui::LevelsPage>()) {
  ui_->setupUi(this);
  for (const Action& action : kActions) {
    // The member pointer picks this entry's box out of the form the description built.
    QCheckBox* box = (*ui_).*action.box;
    connect(box, &QCheckBox::toggled, this,
            [this, box, action] { CheckBoxClick(box, action.level, action.flag); });
  }
}

LevelsPage::~LevelsPage() = default;

void LevelsPage::CheckBoxClick(const QCheckBox* box, int level, uint16_t LevelActions::*flag) {
  // Without a record the toggle is neither stored nor marked as a change.
  if (Record() == nullptr) return;
  Record()->Levels[level].*flag = box->isChecked() ? 1 : 0;
  host_.SetModified(true);
  host_.ShowLoggingOff();
}

void LevelsPage::Load() {
  for (const Action& action : kActions) {
    ((*ui_).*action.box)->setChecked(Record()->Levels[action.level].*action.flag != 0);
  }
}

}  // namespace lumarkin::config
