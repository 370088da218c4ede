// The Violation Levels page: for each of the three levels, what the filter
// does about a violation: censor, log, mail the supervisor, disconnect.
#pragma once

#include <cstdint>
#include <memory>

#include "config/pages/page.h"

class QCheckBox;

namespace Ui {
class LevelsPage;
}

namespace lumarkin::config {

class LevelsPage final : public SettingsPage {
 public:
  explicit LevelsPage(PageHost& host);
  ~LevelsPage() override;

  void Load() override;

 private:
  void CheckBoxClick(const QCheckBox* box, int level, uint16_t LevelActions::*flag);

  std::unique_ptr<Ui::LevelsPage> ui_;
};

}  // namespace lumarkin::config
