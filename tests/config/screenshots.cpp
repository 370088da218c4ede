// Writes a picture of each of the window's pages, taken on the offscreen
// platform with access granted, into the folder given:
//   config_screenshots <folder>   ->   <folder>/queldar-page-0.png, -1.png ...
// It runs over a temporary Windows directory holding a few sample settings
// and log lines, so the user's own options are never touched. On every page
// the pointer rests on one control, and the hint panel must show that
// control's hint (none on the Violation Levels page): otherwise the tool
// ends with 1, so that no picture shows the hint of another page. The test
// config.Screenshots runs it.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "config/dialogs.h"
#include "config/main_form.h"
#include "settings/lists.h"

namespace {

class NoDialogs : public lumarkin::config::Dialogs {
 public:
  Answer Confirm(QWidget*, const QString&) override { return Answer::No; }
  Answer ConfirmOrCancel(QWidget*, const QString&) override { return Answer::Closed; }
  bool AskPassword(QWidget*, const QString&, QString&) override { return false; }
  bool ChooseSaveFile(lumarkin::config::SaveFileDialog&, QString&) override { return false; }
  void ShowError(QWidget*, const QString& text) override {
    std::fprintf(stderr, "error box: %s\n", qPrintable(text));
  }
  void ShowWarning(QWidget*, const QString& text) override {
    std::fprintf(stderr, "warning box: %s\n", qPrintable(text));
  }
  void Wait(QObject*, int, std::function<void()> done) override { done(); }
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
  std::snprintf(sample->MailHost, sizeof sample->MailHost, "mail.example.org");
  sample->MailPort = 587;
  sample->EnableLogging = 1;
  sample->EnableNotification = 1;
  sample->Levels[0].Log = 1;
  VARNOSK_Save(sample);
  VARNOSK_Free(sample);
  for (const char* line : {"Phrase found (level 1): \"free download\" in news article",
                           "Host refused (level 2): casino.example.com",
                           "News group refused (level 3): alt.binaries.warez"})
    VARNOSK_AddLineToLogFile(line);

  // Two subscribed lists, one read by the engine.
  const lumarkin::settings::HostListSetting family{"Family", "https://lists.example.org/family.txt",
                                                   1, ""};
  const lumarkin::settings::HostListSetting tree{"Categories", "/srv/blacklists", 2,
                                                 "adult,gambling"};
  lumarkin::settings::ListsSettings lists{{family, tree}, {}};
  lists.safeSearch.google = true;
  lists.safeSearch.youtube = lumarkin::settings::YouTubeRestriction::kModerate;
  lumarkin::settings::WriteListsSettings(lists);
  lumarkin::settings::HostListStatus read;
  read.names = 1843207;
  read.updated = 1767225600;
  read.refusedLines = 2;
  read.firstRefused = "line 17: <!DOCTYPE html> (not a host name)";
  lumarkin::settings::WriteListStatuses({{family, read}}, 0);

  NoDialogs dialogs;
  lumarkin::config::TMainForm form(dialogs);
  if (!form.Ready()) return 1;
  form.show();
  form.findChild<QLineEdit*>("EditValidation")->setText(LUMARKIN_DEFAULT_PASSWORD);
  form.findChild<QPushButton*>("ButtonRequestAccess")->click();
  auto* tabs = form.findChild<QTabBar*>("TabSet1");
  auto* notebook = form.findChild<QStackedWidget*>("Notebook1");
  // The control the pointer rests on in each page's picture, by the page's
  // name; the hint panel shows its hint (the check boxes of page 3 have
  // none).
  const std::map<QString, const char*> pointedAt = {
      {"Page0", "EditValidation"},        {"Page1", "CheckBoxEnableSystem"},
      {"Page2", "EditSupervisorName"},    {"Page3", "CheckBoxL1Censor"},
      {"Page4", "ListBoxPhrases"},        {"Page5", "ListBoxDomains"},
      {"Page6", "ListBoxNewsGroups"},     {"Page7", "ButtonLogRefresh"},
      {"PageStatus", "ButtonTestFilter"}, {"PageLists", "ListViewHostLists"},
      {"PageSchedule", "GridSchedule"}};
  auto* hintPanel = form.findChild<QLabel*>("HintPanel");
  if (tabs == nullptr || notebook == nullptr || tabs->count() != notebook->count()) return 1;
  for (int page = 0; page < notebook->count(); ++page) {
    tabs->setCurrentIndex(page);
    QApplication::processEvents();
    const QString pageName = notebook->widget(page)->objectName();
    if (pointedAt.count(pageName) == 0) {
      std::fprintf(stderr, "page %d: no control to point at on %s\n", page, qPrintable(pageName));
      return 1;
    }
    const char* pointed = pointedAt.at(pageName);
    auto* target = form.findChild<QWidget*>(pointed);
    if (target == nullptr || hintPanel == nullptr) {
      std::fprintf(stderr, "page %d: no control %s\n", page, pointed);
      return 1;
    }
    QPointF local = QRectF(target->rect()).center();
    QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QApplication::processEvents();
    if (hintPanel->text() != target->statusTip()) {
      std::fprintf(stderr, "page %d: the hint panel shows \"%s\", not the hint of %s\n", page,
                   qPrintable(hintPanel->text()), pointed);
      return 1;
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
