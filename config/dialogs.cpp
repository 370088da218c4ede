/*
 * Shows the window's modal dialogs through Qt. Every message box goes through ShowBox: PutMessage
 * fits the text into the box, the box runs, and AnswerOf turns the clicked button into an Answer.
 * Password fields get their '#' mask from a proxy style. The save dialog refuses names in folders
 * that do not exist. Wait hands its callback to a single-shot timer.
 */
#include "config/dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QTimer>
#include <utility>

namespace lumarkin::config {

namespace {

// Answers only the password-character hint itself and passes every other hint to the style it
// wraps, so the field looks otherwise unchanged.
class HashPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '#';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// Any button other than Yes or No gives Closed, Cancel included. In Confirm, Escape presses No, so
// Escape gives No there.
Dialogs::Answer AnswerOf(int button) {
  switch (button) {
    case QMessageBox::Yes:
      return Dialogs::Answer::Yes;
    case QMessageBox::No:
      return Dialogs::Answer::No;
    default:
      return Dialogs::Answer::Closed;
  }
}

// Puts a text of any length into a box: whole when it is short; else its
// first line, cut at a word near the limit, in the box, and the whole in
// the box's details (a scrolling text field under Show Details...).
void PutMessage(QMessageBox& box, const QString& text) {
  box.setTextFormat(Qt::PlainText);
  // Short means at most 400 characters and fewer than 8 line breaks. A text of 9 short lines has 8
  // breaks, so it goes to the details.
  if (text.size() <= kLongMessageCharacters && text.count('\n') < kLongMessageLines) {
    box.setText(text);
    return;
  }
  QString opening = text.section('\n', 0, 0);
  if (opening.size() > kLongMessageCharacters) {
    // Searches backward from position 400 for a blank. With a blank at 395 the opening keeps 395
    // characters; with none, or only one at position 0, it is cut at 400.
    const qsizetype blank = opening.lastIndexOf(' ', kLongMessageCharacters);
    opening.truncate(blank > 0 ? blank : kLongMessageCharacters);
  }
  box.setText(opening + "\n\n(The whole message is under Show Details.)");
  box.setDetailedText(text);
}

QMessageBox::StandardButton ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton escape) {
  QMessageBox box(icon, title, QString(), buttons, parent);
  PutMessage(box, text);
  // NoButton leaves the Escape key to QMessageBox's own choice.
  if (escape != QMessageBox::NoButton) box.setEscapeButton(escape);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void UsePasswordMask(QLineEdit* edit) {
  // A style given to a widget is not owned by it: the edit keeps its own.
  auto* style = new HashPasswordStyle;
  style->setParent(edit);
  edit->setStyle(style);
}

SaveFileDialog::SaveFileDialog(QWidget* parent) : QFileDialog(parent) {
  setObjectName("SaveDialog1");
  // With AnyFile a name that does not exist yet can be chosen, and a name typed without a suffix
  // gets .txt.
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
    // A folder is passed on to QFileDialog::accept. Only a file name whose parent folder is
    // missing is stopped here, and returning without calling the base keeps the dialog open for a
    // corrected name.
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
  return AnswerOf(ShowBox(parent, QMessageBox::Question, "Confirm", text,
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No));
}

Dialogs::Answer QtDialogs::ConfirmOrCancel(QWidget* parent, const QString& text) {
  return AnswerOf(ShowBox(parent, QMessageBox::Question, "Confirm", text,
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                          QMessageBox::Cancel));
}

bool QtDialogs::AskPassword(QWidget* parent, const QString& text, QString& typed) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle("Confirm Password");
  dialog.setLabelText(text);
  dialog.setTextEchoMode(QLineEdit::Password);
  // Every line edit the dialog holds at this point gets the '#' mask.
  for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) UsePasswordMask(edit);
  // On cancel, typed keeps whatever it held before.
  if (dialog.exec() != QDialog::Accepted) return false;
  typed = dialog.textValue();
  return true;
}

bool QtDialogs::ChooseSaveFile(SaveFileDialog& dialog, QString& path) {
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  // An accepted dialog with no selection still counts as no choice.
  if (files.isEmpty()) return false;
  path = files.first();
  return true;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Critical, "The Lumarkin", text, QMessageBox::Ok,
          QMessageBox::NoButton);
}

void QtDialogs::ShowWarning(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Warning, "The Lumarkin", text, QMessageBox::Ok,
          QMessageBox::NoButton);
}

void QtDialogs::Wait(QObject* context, int milliseconds, std::function<void()> done) {
  // If context is destroyed before the time is up, Qt drops the call and done never runs.
  QTimer::singleShot(milliseconds, context, std::move(done));
}

// The base offers no open dialog: it returns false and leaves path untouched.
bool Dialogs::ChooseOpenFile(QWidget*, const QString&, QString&) { return false; }

bool QtDialogs::ChooseOpenFile(QWidget* parent, const QString& title, QString& path) {
  QString chosen = QFileDialog::getOpenFileName(parent, title, QDir::homePath());
  // An empty name means the dialog was cancelled, so path keeps its old value.
  if (chosen.isEmpty()) return false;
  path = chosen;
  return true;
}

}  // namespace lumarkin::config
