// The Validation page: the program's name and what it does, and the field
// for the access password. The window checks the password (config/main_form.h).
#pragma once

#include <QByteArray>
#include <memory>

#include "config/pages/page.h"

namespace Ui {
class ValidationPage;
}

namespace lumarkin::config {

class ValidationPage final : public SettingsPage {
 public:
  explicit ValidationPage(PageHost& host);
  ~ValidationPage() override;

  // The password typed, as the program takes it.
  QByteArray TypedPassword() const;
  void ClearTypedPassword();
  // "Access Granted" or "Access Denied", under the button.
  void ShowAccess(const QString& text);
  // Request Access rests for a while after a wrong password.
  void SetRequestEnabled(bool enabled);

 private:
  void ButtonRequestAccessClick();

  std::unique_ptr<Ui::ValidationPage> ui_;
};

}  // namespace lumarkin::config
