// The Supervisor page: the supervisor's name and mail address, and a new
// access password, set in the window once typed twice alike.
#pragma once

#include <cstddef>
#include <memory>

#include "config/pages/page.h"

class QLineEdit;

namespace Ui {
class SupervisorPage;
}

namespace lumarkin::config {

class Dialogs;

class SupervisorPage final : public SettingsPage {
 public:
  SupervisorPage(PageHost& host, Dialogs& dialogs);
  ~SupervisorPage() override;

  void Load() override;

 private:
  void EditSupervisorNameChange();
  void EditSupervisorAddressChange();
  void EditFieldChange(const QLineEdit* edit, char* field, std::size_t fieldSize);
  void ButtonChangePasswordClick();

  std::unique_ptr<Ui::SupervisorPage> ui_;
  Dialogs& dialogs_;
};

}  // namespace lumarkin::config
