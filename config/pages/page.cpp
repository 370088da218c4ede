/*
 * Base page: the destructor cuts its children's connections to it, IsShownPage asks the parent
 * notebook whether it is this page, and Controls collects the widgets that change settings.
 * ShowManaged disables a given set of controls and puts a wrapped label over the foot of the page,
 * remembering which controls it disabled so that a later call with an empty line enables exactly
 * those again.
 */
#include "config/pages/page.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextEdit>

namespace lumarkin::config {

SettingsPage::~SettingsPage() {
  // QWidget's destructor deletes the children after the derived page is gone; cutting their
  // connections first keeps signals sent during that teardown from reaching the page's handlers.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
}

bool SettingsPage::IsShownPage() const {
  // A page with no parent, or whose parent is not a QStackedWidget, never counts as shown.
  const auto* notebook = qobject_cast<const QStackedWidget*>(parentWidget());
  return notebook != nullptr && notebook->currentWidget() == this;
}

void SettingsPage::ShowManaged(const QString& line, const QList<QWidget*>& controls) {
  // Controls taken by the previous call are given back first, so repeated calls do not pile up
  // disabled controls.
  for (QWidget* control : managed_) control->setEnabled(true);
  managed_.clear();
  if (line.isEmpty()) {
    if (managedLine_ != nullptr) managedLine_->hide();
    return;
  }
  for (QWidget* control : controls) {
    // A control already disabled for another reason is not taken, so giving back leaves it
    // disabled.
    if (!control->isEnabled()) continue;
    control->setEnabled(false);
    managed_.push_back(control);
  }
  if (managedLine_ == nullptr) {
    // Over the foot of the page, whose controls are the policy's.
    managedLine_ = new QLabel(this);
    managedLine_->setObjectName("LabelManaged");
    managedLine_->setWordWrap(true);
    managedLine_->setAutoFillBackground(true);
    managedLine_->setBackgroundRole(QPalette::ToolTipBase);
    managedLine_->setForegroundRole(QPalette::ToolTipText);
    managedLine_->setMargin(2);
  }
  managedLine_->setText(line);
  managedLine_->setStatusTip(line);
  // The notebook's size, which every page takes when shown.
  const QWidget* notebook = parentWidget() != nullptr ? parentWidget() : this;
  const int width = notebook->width();
  // The label's height follows its word wrap at the notebook's width, and it is placed flush with
  // the bottom edge.
  const int height = managedLine_->heightForWidth(width);
  managedLine_->setGeometry(0, notebook->height() - height, width, height);
  managedLine_->raise();
  managedLine_->show();
}

QList<QWidget*> SettingsPage::Controls() const {
  QList<QWidget*> controls;
  for (QWidget* widget : findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(widget) != nullptr ||
                         qobject_cast<QLineEdit*>(widget) != nullptr ||
                         qobject_cast<QAbstractSpinBox*>(widget) != nullptr ||
                         qobject_cast<QComboBox*>(widget) != nullptr ||
                         qobject_cast<QTextEdit*>(widget) != nullptr ||
                         qobject_cast<QPlainTextEdit*>(widget) != nullptr;
    if (!control) continue;
    // Lists stay usable to look through: what they hold is changed by the
    // buttons and fields beside them.
    // The parts of a compound control (a combo box's line) go with it.
    if (widget->parentWidget() != nullptr &&
        (qobject_cast<QComboBox*>(widget->parentWidget()) != nullptr ||
         qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) != nullptr)) {
      continue;
    }
    const QString name = widget->objectName();
    // The window's own buttons are recognised by object name only, so a renamed button in the form
    // would be listed as a control.
    if (name == "ButtonRequestAccess" || name == "ButtonSaveAllSettings" ||
        name == "ButtonLoadAllSettings") {
      continue;
    }
    controls.push_back(widget);
  }
  return controls;
}

}  // namespace lumarkin::config
