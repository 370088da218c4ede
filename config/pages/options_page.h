// The Options page: the filter's main switches, and the window's Save All
// Settings and Reload All Settings.
#pragma once

#include <cstdint>
#include <memory>

#include "config/pages/page.h"

class QCheckBox;

namespace Ui {
class OptionsPage;
}

namespace lumarkin::config {

class OptionsPage final : public SettingsPage {
 public:
  explicit OptionsPage(PageHost& host);
  ~OptionsPage() override;

  void Load() override;

 private:
  void CheckBoxClick(const QCheckBox* box, uint16_t OptionsRecord::*flag);
  void ButtonSaveAllSettingsClick();
  void ButtonLoadAllSettingsClick();

  std::unique_ptr<Ui::OptionsPage> ui_;
};

}  // namespace lumarkin::config
