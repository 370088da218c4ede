// The Options page: the filter's main switches, and the window's Save All
// Settings and Reload All Settings.
#pragma once

#include <memory>

#include "config/pages/page.h"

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
  std::unique_ptr<Ui::OptionsPage> ui_;
};

}  // namespace lumarkin::config
