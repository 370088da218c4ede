// Writes a picture of each of the window's eight pages, taken on the
// offscreen platform with access granted, into the folder given:
//   config_screenshots <folder>   ->   <folder>/queldar-page-0.png ... -7.png
// It runs over a temporary Windows directory holding a few sample settings
// and log lines, so the user's own options are never touched.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "config/dialogs.h"
#include "config/main_form.h"

namespace {

class NoDialogs : public lumarkin::config::Dialogs {
 public:
  Answer Confirm(QWidget*, const QString&) override { return Answer::No; }
  bool ChooseSaveFile(lumarkin::config::SaveFileDialog&, QString&) override { return false; }
  void ShowError(QWidget*, const QString& text) override {
    std::fprintf(stderr, "error box: %s\n", qPrintable(text));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QTemporaryDir windows;
  if (!windows.isValid()) return 1;
  setenv("WINDIR", windows.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  QDir output(QString::fromLocal8Bit(argv[1]));
  if (!output.exists() && !output.mkpath(".")) return 1;

  OptionsRecord* sample = VARNOSK_Alloc();
  if (sample == nullptr) return 1;
  VARNOSK_Load(sample);
  std::snprintf(sample->SupervisorName, sizeof sample->SupervisorName, "Pat Okafor");
  std::snprintf(sample->SupervisorAddress, sizeof sample->SupervisorAddress,
                "supervisor@example.org");
  VARNOSK_Save(sample);
  VARNOSK_Free(sample);
  for (const char* line : {"Phrase found (level 1): \"free download\" in news article",
                           "Host refused (level 2): casino.example.com",
                           "News group refused (level 3): alt.binaries.warez"})
    VARNOSK_AddLineToLogFile(line);

  NoDialogs dialogs;
  lumarkin::config::TMainForm form(dialogs);
  if (!form.Ready()) return 1;
  form.show();
  form.findChild<QLineEdit*>("EditValidation")->setText(LUMARKIN_DEFAULT_PASSWORD);
  form.findChild<QPushButton*>("ButtonRequestAccess")->click();
  auto* tabs = form.findChild<QTabBar*>("TabSet1");
  // The control whose hint each picture shows in the hint panel.
  const char* const pointedAt[8] = {
      "EditValidation", "CheckBoxEnableSystem", "EditSupervisorName", "",
      "ListBoxPhrases", "ListBoxDomains",       "ListBoxNewsGroups",  "ButtonLogRefresh"};
  for (int page = 0; page < 8; ++page) {
    tabs->setCurrentIndex(page);
    QApplication::processEvents();
    if (auto* target = form.findChild<QWidget*>(pointedAt[page]); target && *pointedAt[page]) {
      QPointF local = QRectF(target->rect()).center();
      QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton,
                       Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(target, &move);
      QApplication::processEvents();
    }
    const QString file = output.filePath(QString("queldar-page-%1.png").arg(page));
    if (!form.grab().save(file)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return 1;
    }
    std::printf("%s\n", qPrintable(file));
  }
  return 0;
}
