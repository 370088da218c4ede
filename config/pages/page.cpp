#include "config/pages/page.h"

#include <QStackedWidget>

namespace lumarkin::config {

SettingsPage::~SettingsPage() {
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
}

bool SettingsPage::IsShownPage() const {
  const auto* notebook = qobject_cast<const QStackedWidget*>(parentWidget());
  return notebook != nullptr && notebook->currentWidget() == this;
}

}  // namespace lumarkin::config
