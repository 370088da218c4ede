/*
 * Lays out the Validation page and hands its one button to the host: Request Access calls the
 * host's RequestAccess, which reads the typed bytes, clears the field, writes the outcome and
 * enables or disables the button through the methods below.
 */
#include "config/pages/validation_page.h"

#include <QPushButton>

#include "config/widgets.h"
#include "ui_ValidationPage.h"

namespace lumarkin::config {

ValidationPage::ValidationPage(PageHost& host)
    : SettingsPage(host), ui_(std::make_unique<Ui::ValidationPage>()) {
  ui_->setupUi(this);
  connect(ui_->ButtonRequestAccess, &QPushButton::clicked, this,
          &ValidationPage::ButtonRequestAccessClick);
}

ValidationPage::~ValidationPage() = default;

// The page holds no verdict of its own; every result comes back through the host's calls.
void ValidationPage::ButtonRequestAccessClick() { host_.RequestAccess(); }

QByteArray ValidationPage::TypedPassword() const { return EditBytes(ui_->EditValidation); }

void ValidationPage::ClearTypedPassword() { ui_->EditValidation->clear(); }

void ValidationPage::ShowAccess(const QString& text) { ui_->LabelAccess->setText(text); }

void ValidationPage::SetRequestEnabled(bool enabled) {
  ui_->ButtonRequestAccess->setEnabled(enabled);
}

}  // namespace lumarkin::config
