// TMainForm: the configuration program's one window, the frame of its
// pages. The frame (MainForm.ui) is the notebook of the pages, the strip of
// their tabs and the hint panel; each page is a widget of its own
// (config/pages/), knowing its controls and its part of the settings. The
// window keeps the options record, the access password and its checks, the
// mark of unsaved changes, and the loading and saving of all pages.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "config/dialogs.h"
#include "config/pages/page.h"
#include "options/varnosk.h"
#include "settings/lists.h"

class QListWidget;

namespace Ui {
class MainForm;
}

namespace lumarkin::config {

struct FilterStatus;
class ValidationPage;
class LogPage;
class StatusPage;
class ListsPage;
class SchedulePage;

class TMainForm : public QWidget, private PageHost {
 public:
  using AllocFunction = OptionsRecord* (*)();
  enum class CloseAction { None, Hide, Free };

  // Builds the window from its form description and its pages, and runs
  // FormCreate. `alloc` stands in for VARNOSK_Alloc where a test needs it to
  // fail.
  explicit TMainForm(Dialogs& dialogs, AllocFunction alloc = VARNOSK_Alloc,
                     QWidget* parent = nullptr);
  ~TMainForm() override;

  // False when the window could not get its options record: the program
  // then ends without showing it.
  bool Ready() const { return Options != nullptr; }
  bool IsAccessGranted() const { return AccessGranted; }
  bool IsModified() const { return Modified; }
  // Brings the window to the front, restored if it was minimized: what a
  // second start of the program asks for.
  void BringToFront();
  OptionsRecord* Record() const override { return Options; }

  // Window events.
  void FormCreate();
  void FormClose(CloseAction& action);
  void FormDestroy();
  void ShowHint() override;
  void TabSet1Change(int newTab, bool& allowChange);
  void TabSet1Click();
  void ActionNextPageExecute();
  void ActionPreviousPageExecute();

  // Validation page: the password typed is checked.
  void ButtonRequestAccessClick();
  // Options page: every page's settings stored, and the filter told.
  void ButtonSaveAllSettingsClick();
  // Every page shows the stored settings again.
  void LoadAllSettings() override;

  // What the pages show, for the tests and the benchmarks.
  // The raw lines the Access Log page shows, as the log returned them.
  const QList<QByteArray>& LogLines() const;
  void RefreshLog();
  SaveFileDialog& SaveDialog();
  // The Lists page's lists and switches, as shown.
  const settings::ListsSettings& HostLists() const;
  // The Schedule page frames the present hour anew.
  void ShowPresentHour();
  static void FillList(QListWidget* listBox, ScanList* list);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The pages' host (config/pages/page.h).
  void SetModified(bool modified) override;
  void ShowHintText(const QString& text) override;
  QString HintText() const override;
  void ShowLoggingOff() override;
  void ShowProfileTitle(const FilterStatus& status) override;
  void RequestAccess() override { ButtonRequestAccessClick(); }
  void SaveAllSettings() override { ButtonSaveAllSettingsClick(); }

  void AddPages();
  void PutTabStripLast();
  void ApplyFormSettings();
  void ConnectHandlers();
  bool ChooseNewPassword();
  void PlaceOnScreen();
  void SetTabs(bool withPages);
  void StepPage(int step);
  void AccessWaitOver();
  void UpdateApplicationHint(QWidget* under);
  bool SaveOptions();
  void ShowLoadProblem();
  void ShowPolicy();

  std::unique_ptr<Ui::MainForm> ui;
  Dialogs& dialogs_;
  AllocFunction alloc_;
  // Every page, in the notebook's order, and those the window asks by name.
  std::vector<SettingsPage*> pages_;
  ValidationPage* validationPage_ = nullptr;
  LogPage* logPage_ = nullptr;
  StatusPage* statusPage_ = nullptr;
  ListsPage* listsPage_ = nullptr;
  SchedulePage* schedulePage_ = nullptr;
  QString applicationHint_;
  int shownTab_ = -1;
  // What the last load found wrong with the stored options, told to the
  // supervisor once access is granted; empty when nothing was wrong.
  QString loadProblem_;
  // The stored options as the last load or save left them, to tell whether
  // someone else saved since.
  QByteArray storedFingerprint_;
  // Wrong passwords in a row, and whether Request Access is resting after
  // the last one.
  int accessFailures_ = 0;
  bool accessResting_ = false;
  bool placed_ = false;
  // Opened on a Windows directory of the machine-wide service (a profile's
  // or the shared one): no launcher of its own, the service's Status page,
  // the profile and its accounts in the title, and a place apart from the
  // other profiles' windows.
  bool serviceFolder_ = false;
  QString ownTitle_;
  QPoint homePlace_;

  // The three fields of the window's state.
  bool AccessGranted = false;
  OptionsRecord* Options = nullptr;
  bool Modified = false;
};

}  // namespace lumarkin::config
