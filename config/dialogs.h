// The one seam through which the window shows its modal dialogs: the Yes/No
// confirmations, the question before closing, the masked question for a new
// password, the save-file and open-file dialogs, the error box and the
// warning box; and the
// wait after a wrong password, so that a test need not sit through it. The
// program uses QtDialogs; a test hands the window its own Dialogs that
// records each question and returns a prepared answer.
#pragma once

#include <QFileDialog>
#include <QString>
#include <functional>

class QLineEdit;
class QObject;
class QWidget;

namespace lumarkin::config {

// SaveDialog1: the save-file dialog kept for the window's whole life, so it
// offers the last chosen name again. It asks before replacing a file (Qt's
// own question) and refuses a name whose folder does not exist.
class SaveFileDialog : public QFileDialog {
 public:
  explicit SaveFileDialog(QWidget* parent);
  void accept() override;
};

// Every password field of the program masks what is typed with the same
// character, '#'.
void UsePasswordMask(QLineEdit* edit);

class Dialogs {
 public:
  enum class Answer { Yes, No, Closed };
  virtual ~Dialogs() = default;
  // A confirmation titled "Confirm" with the question icon and the buttons
  // Yes and No.
  virtual Answer Confirm(QWidget* parent, const QString& text) = 0;
  // The same with a third button, Cancel. Cancel, Escape and the box's close
  // button all give Closed: only Yes and No are decisions.
  virtual Answer ConfirmOrCancel(QWidget* parent, const QString& text) = 0;
  // Asks for a password in a masked field under `text`; true and what was
  // typed when confirmed with OK, false when cancelled.
  virtual bool AskPassword(QWidget* parent, const QString& text, QString& typed) = 0;
  // Runs the save-file dialog; true and the chosen path when a file was
  // chosen, false when cancelled.
  virtual bool ChooseSaveFile(SaveFileDialog& dialog, QString& path) = 0;
  // The application's error box: something the supervisor asked for failed.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // A warning box: something the supervisor has to know about.
  virtual void ShowWarning(QWidget* parent, const QString& text) = 0;
  // Calls `done` once `milliseconds` have passed, from the event loop,
  // unless `context` is gone by then.
  virtual void Wait(QObject* context, int milliseconds, std::function<void()> done) = 0;
  // The open-file dialog titled `title`; true and the chosen path when a
  // file was chosen. Here it chooses none.
  virtual bool ChooseOpenFile(QWidget* parent, const QString& title, QString& path);
};

// The real boxes. Their text wraps at the box's width; a text of more than
// a few lines (kLongMessage) shows its opening in the box and the whole in
// the details, which scroll.
inline constexpr int kLongMessageCharacters = 400;
inline constexpr int kLongMessageLines = 8;

class QtDialogs : public Dialogs {
 public:
  Answer Confirm(QWidget* parent, const QString& text) override;
  Answer ConfirmOrCancel(QWidget* parent, const QString& text) override;
  bool AskPassword(QWidget* parent, const QString& text, QString& typed) override;
  bool ChooseSaveFile(SaveFileDialog& dialog, QString& path) override;
  void ShowError(QWidget* parent, const QString& text) override;
  void ShowWarning(QWidget* parent, const QString& text) override;
  void Wait(QObject* context, int milliseconds, std::function<void()> done) override;
  bool ChooseOpenFile(QWidget* parent, const QString& title, QString& path) override;
};

}  // namespace lumarkin::config
