#include "config/dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace lumarkin::config {

SaveFileDialog::SaveFileDialog(QWidget* parent) : QFileDialog(parent) {
  setObjectName("SaveDialog1");
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setDefaultSuffix("txt");
  // "*" rather than "*.*": on this system many files have no dot at all.
  setNameFilters({"text files (*.txt)", "all files (*)"});
  // Qt's own dialog, so that it behaves the same on every desktop.
  setOption(QFileDialog::DontUseNativeDialog, true);
}

void SaveFileDialog::accept() {
  const QStringList files = selectedFiles();
  if (!files.isEmpty()) {
    QFileInfo chosen(files.first());
    if (!chosen.isDir() && !chosen.absoluteDir().exists()) {
      QMessageBox::warning(this, windowTitle(),
                           tr("%1\nThe folder does not exist. Check the path and try again.")
                               .arg(QDir::toNativeSeparators(chosen.absoluteFilePath())));
      return;
    }
  }
  QFileDialog::accept();
}

Dialogs::Answer QtDialogs::Confirm(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, "Confirm", text, QMessageBox::Yes | QMessageBox::No,
                  parent);
  box.setEscapeButton(QMessageBox::No);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return Answer::Yes;
    case QMessageBox::No:
      return Answer::No;
    default:
      return Answer::Closed;
  }
}

bool QtDialogs::AskPassword(QWidget* parent, const QString& text, QString& typed) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle("Confirm Password");
  dialog.setLabelText(text);
  dialog.setTextEchoMode(QLineEdit::Password);
  if (dialog.exec() != QDialog::Accepted) return false;
  typed = dialog.textValue();
  return true;
}

bool QtDialogs::ChooseSaveFile(SaveFileDialog& dialog, QString& path) {
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return false;
  path = files.first();
  return true;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, "The Lumarkin", text);
}

void QtDialogs::ShowWarning(QWidget* parent, const QString& text) {
  QMessageBox::warning(parent, "The Lumarkin", text);
}

}  // namespace lumarkin::config
