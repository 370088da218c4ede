// The window opened on a Windows directory of the machine-wide service of
// supervised accounts (a profile's menu entry): the Status page shows the
// service's engine, run here as the service runs it (winhold, the launcher,
// LUMARKIN_RUNTIME_DIR and LUMARKIN_SUPERVISED, without a resolver port),
// by the status it leaves in the Windows directory; the window starts no
// launcher of its own; Test the Filter tells what the accounts get by the
// service's rules; the title names the profile and its accounts; profile
// windows open apart; and the published default password must be replaced
// before the settings open.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "engine/mail/status.h"
#include "engine/publish/status_file.h"
#include "fixture.h"
#include "platform/kernel.h"
#include "platform/socketsusers.h"
#include "tests/winsock/filter_rig.h"

namespace lumarkin::config::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;
const QString kNewPassword = "kids-only-42";

// A Windows directory laid out as the service's profiles are
// (<root>/profiles/NAME), the window opened on the profile "kids" with
// LUMARKIN_PROFILE as its menu entry sets it, and the service's engine of
// that profile when a test starts it.
class SupervisorView : public FormTest {
 protected:
  void SetUp() override {
    WindowsDirectoryTest::SetUp();
    root_ = QDir(qEnvironmentVariable("WINDIR")).absolutePath();
    windir_ = root_ + "/profiles/kids";
    runtime_ = root_ + "/run-kids";
    for (const QString& folder : {windir_, root_ + "/profiles/art", runtime_})
      ASSERT_TRUE(QDir().mkpath(folder));
    chmod(runtime_.toLocal8Bit().constData(), 0755);
    // The service's account is this one; its accounts uid 4242 (no login
    // name) and nobody's.
    WriteFileBytes(root_ + "/supervised.conf",
                   QString("service %1\nuid 4242 kids\nuid 65534 kids\nuid 4243 art\n")
                       .arg(getuid())
                       .toUtf8());
    qputenv("WINDIR", windir_.toLocal8Bit());
    qputenv("LUMARKIN_PROFILE", "kids");
  }

  void TearDown() override {
    StopService();
    qunsetenv("LUMARKIN_PROFILE");
    FormTest::TearDown();
  }

  // The service of the profile, as its unit starts it.
  void StartService() {
    for (const char* name : {"timbrelo.exe", "zanderyl.dll", "varnosk.dll"}) {
      fs::copy_file(kBin + "/" + name, (windir_ + "/" + name).toStdString(),
                    fs::copy_options::overwrite_existing);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WINDIR", windir_);
    environment.insert("LUMARKIN_RUNTIME_DIR", runtime_);
    environment.insert("LUMARKIN_SUPERVISED", root_ + "/supervised.conf");
    environment.insert("LUMARKIN_PROFILE", "kids");
    environment.remove("LD_PRELOAD");
    service_.setProcessEnvironment(environment);
    service_.setProcessChannelMode(QProcess::ForwardedChannels);
    service_.start(QString::fromStdString(kBin + "/winhold"), {windir_ + "/timbrelo.exe"});
    ASSERT_TRUE(service_.waitForStarted(10000));
    ASSERT_TRUE(WaitUntil([this] { return EngineStatus().generation > 0; }, 20000));
  }

  // SIGKILL, as a service that crashed (and as the launcher tests end a
  // launcher built with the leak checker).
  void StopService() {
    if (service_.state() == QProcess::NotRunning) return;
    kill(static_cast<pid_t>(service_.processId()), SIGKILL);
    service_.waitForFinished(10000);
  }

  filter::FilterStatusFile EngineStatus() const {
    return filter::ReadFilterStatusFile((windir_ + "/filter.status").toStdString())
        .value_or(filter::FilterStatusFile{});
  }

  // Request Access with the published default password, which the window
  // has replaced by kNewPassword first.
  void OpenWithNewPassword() {
    dialogs_.passwordAnswers = {kNewPassword, kNewPassword};
    RequestAccess(kPublishedPassword);
    ASSERT_TRUE(form_->IsAccessGranted());
  }
  void ShowStatus() {
    auto* tabs = Find<QTabBar>("TabSet1");
    const int page = Find<QStackedWidget>("Notebook1")->indexOf(Find<QWidget>("PageStatus"));
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
  }
  QString Line(const char* label) { return Find<QLabel>(label)->statusTip(); }
  QString Caption(const char* label) { return Find<QLabel>(label)->text(); }
  QString Result() { return Find<QLabel>("LabelStatusResult")->text(); }

  QString root_, windir_, runtime_;
  QProcess service_;
};

// The tester's case: the service filters, its engine runs as another
// process; the window opened for its profile says so and starts no
// launcher of its own (which would run as this user, on the service's
// folder, and describe itself).
TEST_F(SupervisorView, TheStatusPageShowsTheServiceAndStartsNoLauncher) {
  StartService();
  OpenForm();
  OpenWithNewPassword();
  // The options the service's accounts get: a censoring phrase and a
  // refused host, and the mail to the supervisor.
  OptionsRecord* record = Record();
  auto* phrases = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList));
  auto* domains = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->DomainList));
  filter_test::ClearList(phrases);
  filter_test::ClearList(domains);
  filter_test::ClearList(static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->NewsGroupList)));
  filter_test::AddEntry(phrases, "rude word", 1);
  filter_test::AddEntry(domains, "blocked.example", 1);
  record->EnableSystem = record->EnablePhraseScanning = record->EnableDomainScanning = 1;
  record->Levels[0].Censor = 1;
  record->EnableNotification = 1;
  std::strcpy(record->SupervisorAddress, "pat@example.org");
  const std::uint64_t before = EngineStatus().generation;
  ASSERT_NE(VARNOSK_Save(record), 0);
  // The service takes up the save by its own watch.
  ASSERT_TRUE(WaitUntil([&] { return EngineStatus().generation > before; }, 20000));
  const filter::FilterStatusFile engine = EngineStatus();
  EXPECT_EQ(engine.runtime, runtime_.toStdString());
  EXPECT_TRUE(engine.service);
  EXPECT_EQ(engine.profile, "kids");
  // A delivered mail, as the service's mailer leaves it in its folder.
  ASSERT_TRUE(filter::WriteMailStatus((runtime_ + "/mail.status").toStdString(),
                                      {1'800'000'000, true, ""}));

  ShowStatus();
  EXPECT_EQ(Find<QGroupBox>("GroupBoxStatusFilter")->title(),
            "The filter now: the filter of the supervised accounts (service), profile kids");
  EXPECT_EQ(Caption("LabelStatusLauncherCaption"), "Service:");
  EXPECT_TRUE(Line("LabelStatusLauncher").startsWith("Running since "))
      << Line("LabelStatusLauncher").toStdString();
  EXPECT_TRUE(Line("LabelStatusLauncher")
                  .endsWith(QString(", engine pid %1 (lumarkin@kids.service).").arg(engine.pid)));
  EXPECT_TRUE(
      Line("LabelStatusRules")
          .contains(QString("image %1: 1 phrase, 1 host, 0 news groups.").arg(engine.generation)))
      << Line("LabelStatusRules").toStdString();
  EXPECT_FALSE(Line("LabelStatusRules").contains("ended"));
  EXPECT_EQ(Caption("LabelStatusSessionsCaption"), "Accounts:");
  EXPECT_EQ(Line("LabelStatusSessions"), "uid 4242, nobody (uid 65534).");
  EXPECT_EQ(Line("LabelStatusSession"), "No subscribed lists; SafeSearch off.");
  EXPECT_EQ(Line("LabelStatusPrograms"), "Internet open; violation levels 1, 2, 3 count.");
  EXPECT_TRUE(Line("LabelStatusMail").startsWith("Delivered "))
      << Line("LabelStatusMail").toStdString();
  EXPECT_FALSE(Find<QPushButton>("ButtonStartLauncher")->isEnabled());
  EXPECT_EQ(form_->windowTitle(), QString::fromUtf8("The Lumarkin[*] \u2014 profile kids: "
                                                    "uid 4242, nobody"));

  // Test the Filter: by the service's rules, here.
  QTest::mouseClick(Find<QPushButton>("ButtonTestFilter"), Qt::LeftButton);
  EXPECT_TRUE(Result().contains("the text \"rude word\" comes masked as \"*********\""))
      << Result().toStdString();
  EXPECT_TRUE(Result().contains("a look-up of \"blocked.example\" is refused"));
  EXPECT_EQ(Find<QLabel>("HintPanel")->text(), "The filter works.");

  // No launcher of this user's: neither for the Windows directory nor the
  // sockets module's users lock of its own runtime folder.
  const std::string own = platform::RuntimeDirectory();
  EXPECT_FALSE(platform::RecordLockHeld((own + "/TIMBRELO.instance").c_str()));

  // The service ends: the page and the test say so.
  StopService();
  QTest::mouseClick(Find<QPushButton>("ButtonStatusRefresh"), Qt::LeftButton);
  EXPECT_EQ(Line("LabelStatusLauncher"),
            "No Internet for uid 4242 and nobody while the filter is stopped: the service "
            "lumarkin@kids.service ended.");
  EXPECT_TRUE(Find<QPushButton>("ButtonStartService")->isEnabled());
  QTest::mouseClick(Find<QPushButton>("ButtonTestFilter"), Qt::LeftButton);
  EXPECT_TRUE(Result().startsWith("No Internet for")) << Result().toStdString();
  EXPECT_EQ(Find<QLabel>("HintPanel")->text(), "The filter test found a problem.");
}

// A stopped service, as the status its engine left says (its pid gone):
// the page says its accounts have no Internet, by name, and Start the
// Filter runs `systemctl start` on the profile's unit and shows what came
// of it. systemctl is a stand-in first in PATH, which notes its arguments
// and answers as polkit's rule would let it, or not.
TEST_F(SupervisorView, AStoppedServiceMeansNoInternetAndStartsFromThePage) {
  filter::FilterStatusFile stopped;
  stopped.service = true;
  stopped.profile = "kids";
  stopped.pid = 0x7ffffff0;
  stopped.started = 1;
  stopped.accounts = {{4242, "mia"}, {4243, "leo"}};
  ASSERT_TRUE(filter::WriteFilterStatus((windir_ + "/filter.status").toStdString(), stopped));
  const QString bin = root_ + "/standin-bin";
  ASSERT_TRUE(QDir().mkpath(bin));
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", (bin + ":").toLocal8Bit() + path);
  const std::unique_ptr<void, std::function<void(void*)>> restorePath(
      this, [path](void*) { qputenv("PATH", path); });
  struct Case {
    const char* name;
    const char* standin;
    const char* result;
  } cases[] = {
      {"polkit lets the supervisor start it", "exit 0",
       "The service lumarkin@kids.service is started; the lines above show when it filters."},
      {"refused", "echo 'Failed to start lumarkin@kids.service: Access denied'; exit 4",
       "The service lumarkin@kids.service could not be started: Failed to start "
       "lumarkin@kids.service: Access denied. As root, run: systemctl start "
       "lumarkin@kids.service"},
  };
  OpenForm();
  OpenWithNewPassword();
  ShowStatus();
  EXPECT_EQ(Line("LabelStatusLauncher"),
            "No Internet for mia and leo while the filter is stopped: the service "
            "lumarkin@kids.service ended.");
  EXPECT_TRUE(Find<QPushButton>("ButtonStartLauncher")->isHidden());
  auto* start = Find<QPushButton>("ButtonStartService");
  EXPECT_FALSE(start->isHidden());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(bin + "/called");
    WriteFileBytes(bin + "/systemctl",
                   QString("#!/bin/sh\necho \"$@\" >\"$(dirname \"$0\")/called\"\n%1\n")
                       .arg(c.standin)
                       .toUtf8());
    QFile::setPermissions(bin + "/systemctl",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!Result().startsWith("Starting "), 10000);
    EXPECT_EQ(Result(), c.result);
    EXPECT_EQ(ReadFileBytes(bin + "/called"), "--no-ask-password start lumarkin@kids.service\n");
  }
}

// The published default password opens a profile's settings only to be
// replaced, through the window's dialogs; until then the pages stay locked.
TEST_F(SupervisorView, TheDefaultPasswordMustBeReplacedFirst) {
  OpenForm();
  struct Case {
    const char* name;
    std::deque<std::optional<QString>> answers;
    int warnings;
  } cases[] = {
      {"cancelled", {std::nullopt}, 0},
      {"nothing typed", {QString()}, 0},
      {"the default again", {QString(kPublishedPassword)}, 1},
      {"two that differ", {kNewPassword, QString("other")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_.warnings.clear();
    dialogs_.passwordAnswers = c.answers;
    RequestAccess(kPublishedPassword);
    EXPECT_FALSE(form_->IsAccessGranted());
    EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), 0);
    EXPECT_TRUE(dialogs_.passwordAnswers.empty());
    EXPECT_EQ(dialogs_.warnings.size(), c.warnings);
  }
  EXPECT_TRUE(dialogs_.passwordQuestions.front().startsWith(
      "The password is still the published default one"));
  OpenWithNewPassword();
  EXPECT_FALSE(form_->IsModified());

  // Stored at once: the next window opens with the new one, unasked, and
  // no longer with the default.
  OpenForm();
  const qsizetype asked = dialogs_.passwordQuestions.size();
  RequestAccess(kPublishedPassword);
  EXPECT_FALSE(form_->IsAccessGranted());
  RequestAccess(kNewPassword);
  EXPECT_TRUE(form_->IsAccessGranted());
  EXPECT_EQ(dialogs_.passwordQuestions.size(), asked);
}

// A supervisor's desktop (umask 022) opens the profile's window and types a
// wrong password first, which the window logs: the log it so makes is the
// service's to append to as well (0660 in the service's 2770 folder), and
// the service's next violation reaches it and the Access Log page. Showing
// the window reads the log without making one. The service's account is
// nobody here, appending in a child as the engine does; the supervisor is
// this (root) test.
TEST_F(SupervisorView, AWrongPasswordFirstLeavesALogTheServiceAppendsTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to append as the service's account";
  constexpr uid_t kService = 65534;
  const QByteArray folder = windir_.toLocal8Bit();
  for (const QString& above : {root_, root_ + "/profiles"})
    ASSERT_EQ(chmod(above.toLocal8Bit().constData(), 0755), 0);
  ASSERT_EQ(chown(folder.constData(), kService, kService), 0);
  ASSERT_EQ(chmod(folder.constData(), 02770), 0);
  const mode_t saved = umask(022);
  OpenForm();
  const QString log = windir_ + "/FILT.LOG";
  EXPECT_FALSE(QFileInfo::exists(log)) << "opening the window made the log";

  RequestAccess("not the password");
  EXPECT_FALSE(form_->IsAccessGranted());
  umask(saved);
  struct stat info {};
  ASSERT_EQ(stat(log.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, kService) << "not the folder's group";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kService) != 0 || setuid(kService) != 0) _exit(9);
    _exit(VARNOSK_AddLineToLogFile("zorbleplume seen by the service") == 1 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(stat(log.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "the supervisor's log was replaced, not appended to";

  OpenWithNewPassword();
  ShowPage("Page7");
  QTest::mouseClick(Find<QPushButton>("ButtonLogRefresh"), Qt::LeftButton);
  const QString shown = Find<QPlainTextEdit>("MemoAccessLog")->toPlainText();
  EXPECT_TRUE(shown.contains("wrong access password")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("zorbleplume seen by the service")) << shown.toStdString();
}

// Two profiles' windows open apart, each by its folder's place among the
// profiles' (a user's own window keeps the usual place: start_test.cpp).
// Each runs in a child with a large screen, as there.
TEST_F(SupervisorView, ProfileWindowsOpenApart) {
  const QString config = root_ + "/screen.json";
  QJsonObject screen{{"name", "Screen"},     {"x", 0},         {"y", 0},
                     {"width", 1920},        {"height", 1080}, {"logicalDpi", 96},
                     {"logicalBaseDpi", 96}, {"dpr", 1}};
  WriteFileBytes(config, QJsonDocument(QJsonObject{{"screens", QJsonArray{screen}}}).toJson());
  struct Case {
    const char* profile;
    QPoint place;
  } cases[] = {{"art", QPoint(427, 336)}, {"kids", QPoint(459, 368)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    environment.insert("QT_SCALE_FACTOR", "1");
    environment.insert("WINDIR", root_ + "/profiles/" + c.profile);
    environment.insert("LUMARKIN_PROFILE", c.profile);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--report-placement"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString report = QString::fromUtf8(child.readAllStandardOutput());
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    const QRegularExpressionMatch m = QRegularExpression(R"(frame (-?\d+) (-?\d+) )").match(report);
    ASSERT_TRUE(m.hasMatch()) << report.toStdString();
    EXPECT_EQ(QPoint(m.captured(1).toInt(), m.captured(2).toInt()), c.place)
        << report.toStdString();
  }
}

}  // namespace
}  // namespace lumarkin::config::test
