#include "config/pages/supervisor_page.h"

#include <QLineEdit>
#include <QPushButton>

#include "config/dialogs.h"
#include "config/settings_logic.h"
#include "config/widgets.h"
#include "ui_SupervisorPage.h"

namespace lumarkin::config {

SupervisorPage::SupervisorPage(PageHost& host, Dialogs& dialogs)
    : SettingsPage(host), ui_(std::make_unique<Ui::SupervisorPage>()), dialogs_(dialogs) {
  ui_->setupUi(this);
  // The library keeps 63 bytes of a password: no more can be typed, so that
  // every password set can be typed back.
  LimitInput(ui_->EditPassword, sizeof(OptionsRecord::Password) - 1, InputUnit::kUtf8Bytes);
  connect(ui_->EditSupervisorName, &QLineEdit::textChanged, this,
          &SupervisorPage::EditSupervisorNameChange);
  connect(ui_->EditSupervisorAddress, &QLineEdit::textChanged, this,
          &SupervisorPage::EditSupervisorAddressChange);
  connect(ui_->ButtonChangePassword, &QPushButton::clicked, this,
          &SupervisorPage::ButtonChangePasswordClick);
}

SupervisorPage::~SupervisorPage() = default;

void SupervisorPage::Load() {
  ui_->EditSupervisorName->setText(
      FieldString(Record()->SupervisorName, sizeof Record()->SupervisorName));
  ui_->EditSupervisorAddress->setText(
      FieldString(Record()->SupervisorAddress, sizeof Record()->SupervisorAddress));
  // The record holds only a verifier of the password: there is nothing to
  // show, and the edit starts empty for a new one.
  ui_->EditPassword->clear();
}

void SupervisorPage::EditSupervisorNameChange() {
  if (Record() == nullptr) return;
  EditFieldChange(ui_->EditSupervisorName, Record()->SupervisorName,
                  sizeof Record()->SupervisorName);
}

void SupervisorPage::EditSupervisorAddressChange() {
  if (Record() == nullptr) return;
  EditFieldChange(ui_->EditSupervisorAddress, Record()->SupervisorAddress,
                  sizeof Record()->SupervisorAddress);
}

void SupervisorPage::EditFieldChange(const QLineEdit* edit, char* field, std::size_t fieldSize) {
  CopyEditToField(edit, field, fieldSize);
  host_.SetModified(true);
}

// The field is empty after every load (the record holds no password to show),
// so an empty field changes nothing; a new password is asked for once more,
// masked, and set only when both agree, so that a typo cannot lock the
// supervisor out.
void SupervisorPage::ButtonChangePasswordClick() {
  QByteArray typed = EditBytes(ui_->EditPassword);
  typed.truncate(
      static_cast<qsizetype>(Utf8PrefixLength(View(typed), sizeof Record()->Password - 1)));
  if (typed.isEmpty()) {
    host_.ShowHintText(
        "Type the new password into the field first, then press Change Password Now.");
    return;
  }
  QString again;
  if (!dialogs_.AskPassword(window(), "Type the new password once more to confirm it:", again))
    return;
  if (again.toUtf8() != typed) {
    dialogs_.ShowWarning(window(),
                         "The two passwords you typed differ, so the password was not changed. "
                         "Please type the new password again.");
    return;
  }
  if (VARNOSK_SetPassword(Record(), typed.constData()) == 0) {
    dialogs_.ShowError(window(), "The password could not be changed.");
    return;
  }
  host_.SetModified(true);
  host_.ShowHintText(
      "The new password is set in this window; it takes effect once saved "
      "(Save All Settings on the Options page).");
}

}  // namespace lumarkin::config
