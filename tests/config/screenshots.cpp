// Writes a picture of each of the window's pages, taken on the offscreen
// platform with access granted, into the folder given:
//   config_screenshots <folder>   ->   <folder>/queldar-page-0.png, -1.png ...
// and the Status page of a window opened on a profile of the machine-wide
// service (queldar-supervised-status.png), whose engine's status the tool
// writes as the service's engine would.
// It runs over a temporary Windows directory holding a few sample settings
// and log lines, so the user's own options are never touched. On every page
// the pointer rests on one control, and the hint panel must show that
// control's hint (none on the Violation Levels page): otherwise the tool
// ends with 1, so that no picture shows the hint of another page. The test
// config.Screenshots runs it.
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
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
#include "engine/mail/status.h"
#include "engine/publish/status_file.h"
#include "settings/lists.h"

namespace {

class NoDialogs : public lumarkin::config::Dialogs {
 public:
  Answer Confirm(QWidget*, const QString&) override { return Answer::No; }
  Answer ConfirmOrCancel(QWidget*, const QString&) override { return Answer::Closed; }
  // The new password a profile's window asks for in place of the default.
  bool AskPassword(QWidget*, const QString&, QString& typed) override {
    typed = "kids-only-42";
    return true;
  }
  bool ChooseSaveFile(lumarkin::config::SaveFileDialog&, QString&) override { return false; }
  void ShowError(QWidget*, const QString& text) override {
    std::fprintf(stderr, "error box: %s\n", qPrintable(text));
  }
  void ShowWarning(QWidget*, const QString& text) override {
    std::fprintf(stderr, "warning box: %s\n", qPrintable(text));
  }
  void Wait(QObject*, int, std::function<void()> done) override { done(); }
};

// The Status page of the profile "kids" of the service: its Windows
// directory and runtime folder as the service's engine leaves them (this
// process stands in for the engine, so that it runs).
int SupervisedStatus(const QString& root, const QDir& output, NoDialogs& dialogs) {
  const QString windir = root + "/profiles/kids";
  const QString runtime = root + "/run-kids";
  if (!QDir().mkpath(windir) || !QDir().mkpath(runtime)) return 1;
  setenv("WINDIR", windir.toLocal8Bit().constData(), 1);
  setenv("LUMARKIN_PROFILE", "kids", 1);
  lumarkin::filter::FilterStatusFile engine;
  engine.service = true;
  engine.profile = "kids";
  engine.pid = getpid();
  engine.started = lumarkin::filter::ProcessStartTicks(getpid());
  engine.since = QDateTime::currentSecsSinceEpoch() - 3 * 3600;
  engine.runtime = runtime.toStdString();
  engine.generation = 7;
  engine.filtering = true;
  engine.phrases = 12;
  engine.hosts = 31;
  engine.groups = 4;
  engine.safeSearch = 1 | 2;  // Google, YouTube
  engine.levels[2] = false;
  engine.lists = {{1843207, "Family"}};
  engine.accounts = {{1001, "alice"}, {1002, "bo"}};
  if (!lumarkin::filter::WriteFilterStatus((windir + "/filter.status").toStdString(), engine) ||
      !lumarkin::filter::WriteMailStatus((runtime + "/mail.status").toStdString(),
                                         {QDateTime::currentSecsSinceEpoch() - 1200, true, ""}))
    return 1;
  OptionsRecord* sample = VARNOSK_Alloc();
  if (sample == nullptr) return 1;
  VARNOSK_Load(sample);
  std::snprintf(sample->SupervisorAddress, sizeof sample->SupervisorAddress,
                "supervisor@example.org");
  sample->EnableNotification = 1;
  sample->EnableLogging = 1;
  sample->Levels[0].Log = 1;
  VARNOSK_Save(sample);
  VARNOSK_Free(sample);

  lumarkin::config::TMainForm form(dialogs);
  if (!form.Ready()) return 1;
  form.show();
  form.findChild<QLineEdit*>("EditValidation")->setText(LUMARKIN_DEFAULT_PASSWORD);
  form.findChild<QPushButton*>("ButtonRequestAccess")->click();
  auto* tabs = form.findChild<QTabBar*>("TabSet1");
  auto* notebook = form.findChild<QStackedWidget*>("Notebook1");
  if (!form.IsAccessGranted() || tabs == nullptr || notebook == nullptr) {
    std::fprintf(stderr, "the profile's window did not open its pages\n");
    return 1;
  }
  tabs->setCurrentIndex(notebook->indexOf(form.findChild<QWidget*>("PageStatus")));
  QApplication::processEvents();
  const QString file = output.filePath("queldar-supervised-status.png");
  if (!form.grab().save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return 1;
  }
  std::printf("%s\n", qPrintable(file));
  return 0;
}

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
  return SupervisedStatus(windows.path(), output, dialogs);
}
