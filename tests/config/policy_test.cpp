// The window over a Windows directory whose service has a policy in force
// (its policy.status, written from a real policy folder as the service
// writes it): the settings the policy governs are read-only with the line
// that names the policy's file, part by part; what it leaves out stays the
// supervisor's; the window's own buttons stay usable; a refused change is
// said on the line; without a policy nothing is managed.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "config/week_grid.h"
#include "fixture.h"
#include "platform/kernel.h"
#include "policy/status.h"

namespace lumarkin::config::test {
namespace {

namespace fs = std::filesystem;

class PolicyView : public FormTest {
 protected:
  // The status the service writes for a policy folder of `files`, read as
  // the service reads it.
  void PlacePolicy(const std::vector<policy::Part>& files, const std::string& refused = {}) {
    const fs::path folder = fs::path(platform::WindowsDirectory()) / "policy";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    policy::Policy present;
    std::string problem;
    ASSERT_TRUE(policy::PresentSettings(present, problem)) << problem;
    for (policy::Part part : files) {
      std::ofstream(folder / policy::PartFile(part)) << policy::PartText(present, part);
      fs::permissions(folder / policy::PartFile(part), fs::perms(0644));
    }
    policy::Policy read;
    ASSERT_TRUE(policy::ReadPolicy(folder, read, problem)) << problem;
    ASSERT_TRUE(policy::WritePolicyStatus(policy::StatusOf(folder, read, refused),
                                          platform::WindowsFile(policy::kPolicyStatusFileName)));
    folder_ = QString::fromStdString(folder.string());
  }

  QWidget* Page(const char* name) { return Find<QWidget>(name); }
  // The page's line, when shown.
  QString Line(const char* page) {
    auto* line = Page(page)->findChild<QLabel*>("LabelManaged");
    return line != nullptr && !line->isHidden() ? line->text() : QString();
  }
  bool Enabled(const char* control) { return Find<QWidget>(control)->isEnabled(); }

  QString folder_;
};

TEST_F(PolicyView, TheGovernedPartsAreReadOnlyAndSaySoTheOthersStayTheSupervisors) {
  PlacePolicy({policy::Part::kOptions, policy::Part::kLists});
  OpenForm();
  ShowPage(1);
  const QString options = "Managed by the policy in " + folder_ + "/options.ini.";
  for (const char* page : {"Page1", "Page2", "Page3", "Page4", "Page5", "Page6"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Line(page), options);
  }
  for (const char* control :
       {"CheckBoxEnableSystem", "CheckBoxEnableLogging", "EditSupervisorName", "EditPassword",
        "ButtonChangePassword", "CheckBoxL1Censor", "EditPhrase", "ButtonPhraseAdd",
        "ButtonPhraseDelete", "RadioButtonPhraseL2", "EditHostListSource", "ButtonHostListAdd",
        "ButtonHostListDelete"}) {
    EXPECT_FALSE(Enabled(control)) << control;
  }
  // The window's buttons, the lists to look through, "Update now", and the
  // parts the policy leaves out stay usable.
  for (const char* control :
       {"ButtonSaveAllSettings", "ButtonLoadAllSettings", "ListBoxPhrases", "ListViewHostLists",
        "ButtonHostListUpdate", "CheckBoxSafeSearchGoogle", "CheckBoxSafeSearchBing",
        "GridSchedule", "ButtonScheduleEveryHour", "EditOpenPorts"}) {
    EXPECT_TRUE(Enabled(control)) << control;
  }
  EXPECT_EQ(Line("PageLists"), "Managed by the policy in " + folder_ + "/lists.ini.");
  EXPECT_EQ(Line("PageSchedule"), QString());
  EXPECT_EQ(Line("PageStatus"), QString());
  EXPECT_EQ(Line("Page7"), QString());

  // The policy changes: SafeSearch and the schedules governed, the options
  // given back. Reloading the settings shows it.
  PlacePolicy({policy::Part::kSafeSearch, policy::Part::kSchedules},
              "/etc/lumarkin/policy/lists.ini, line 3: unknown key \"Nme\" in [List 1]");
  form_->LoadAllSettings();
  for (const char* page : {"Page1", "Page2", "Page3", "Page4", "Page5", "Page6"}) {
    EXPECT_EQ(Line(page), QString()) << page;
  }
  for (const char* control : {"CheckBoxEnableSystem", "EditSupervisorName", "EditPhrase",
                              "ButtonPhraseAdd", "EditHostListSource", "ButtonHostListAdd",
                              "EditOpenPorts", "RadioButtonScheduleL2"}) {
    EXPECT_TRUE(Enabled(control)) << control;
  }
  for (const char* control : {"CheckBoxSafeSearchGoogle", "CheckBoxSafeSearchYouTube",
                              "CheckBoxSafeSearchBrave", "GridSchedule",
                              "ButtonScheduleEveryHour", "ButtonScheduleNoHour"}) {
    EXPECT_FALSE(Enabled(control)) << control;
  }
  const QString schedules = Line("PageSchedule");
  EXPECT_TRUE(schedules.startsWith("Managed by the policy in " + folder_ + "/schedules.ini.")) << schedules.toStdString();
  EXPECT_TRUE(schedules.contains("Its last change was refused (/etc/lumarkin/policy/lists.ini, "
                                 "line 3: unknown key \"Nme\" in [List 1]): the previous policy "
                                 "stays in force."))
      << schedules.toStdString();
  EXPECT_TRUE(Line("PageLists").startsWith("Managed by the policy in " + folder_ + "/safesearch.ini."));

  // No policy any more: nothing is managed.
  fs::remove(platform::WindowsFile(policy::kPolicyStatusFileName));
  form_->LoadAllSettings();
  EXPECT_EQ(Line("PageLists"), QString());
  EXPECT_EQ(Line("PageSchedule"), QString());
  EXPECT_TRUE(Enabled("CheckBoxSafeSearchGoogle"));
  EXPECT_TRUE(Enabled("GridSchedule"));
}

}  // namespace
}  // namespace lumarkin::config::test
