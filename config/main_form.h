// TMainForm: the configuration program's one window. Its controls come from
// MainForm.ui; beside them the window keeps only its options record, the
// access flag and the mark of unsaved changes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "config/dialogs.h"
#include "config/filter_check.h"
#include "config/filter_status.h"
#include "engine/mail/test_mail.h"
#include "options/varnosk.h"
#include "schedule/settings.h"
#include "schedule/zone.h"
#include "settings/lists.h"
#include "settings/mail_login.h"
#include "ui_MainForm.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QTimer;
class QLineEdit;
class QRadioButton;

namespace lumarkin::config {

class TMainForm : public QWidget {
 public:
  using AllocFunction = OptionsRecord* (*)();
  enum class CloseAction { None, Hide, Free };

  // Builds the window from its form description and runs FormCreate.
  // `alloc` stands in for VARNOSK_Alloc where a test needs it to fail.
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
  OptionsRecord* Record() const { return Options; }
  // The raw lines the log view shows, as the log returned them.
  const QList<QByteArray>& LogLines() const { return logLines_; }
  SaveFileDialog& SaveDialog() { return SaveDialog1; }

  // Window events.
  void FormCreate();
  void FormClose(CloseAction& action);
  void FormDestroy();
  void ShowHint();
  void TabSet1Change(int newTab, bool& allowChange);
  void TabSet1Click();
  void ActionNextPageExecute();
  void ActionPreviousPageExecute();

  // Validation page.
  void ButtonRequestAccessClick();

  // Options page.
  void CheckBoxEnableSystemClick();
  void CheckBoxEnableLoggingClick();
  void CheckBoxEnableNotificationClick();
  void CheckBoxEnablePhraseScanningClick();
  void CheckBoxEnableDomainScanningClick();
  void CheckBoxEnableNewsGroupsScanningClick();
  void ButtonSaveAllSettingsClick();
  void ButtonLoadAllSettingsClick();

  // Supervisor page.
  void EditSupervisorNameChange();
  void EditSupervisorAddressChange();
  void ButtonChangePasswordClick();

  // Violation Levels page.
  void CheckBoxL1CensorClick();
  void CheckBoxL1LogClick();
  void CheckBoxL1emailClick();
  void CheckBoxL1DisconnectClick();
  void CheckBoxL2CensorClick();
  void CheckBoxL2LogClick();
  void CheckBoxL2emailClick();
  void CheckBoxL2DisconnectClick();
  void CheckBoxL3CensorClick();
  void CheckBoxL3LogClick();
  void CheckBoxL3emailClick();
  void CheckBoxL3DisconnectClick();

  // List pages.
  void ListBoxPhrasesClick();
  void ButtonPhraseAddClick();
  void ButtonPhraseDeleteClick();
  void ButtonPhraseChangeClick();
  void ListBoxDomainsClick();
  void EditDomainChange();
  void ButtonDomainAddClick();
  void ButtonDomainDeleteClick();
  void ButtonDomainChangeClick();
  void ListBoxNewsGroupsClick();
  void ButtonNewsGroupAddClick();
  void ButtonNewsGroupDeleteClick();
  void ButtonNewsGroupChangeClick();

  // Access Log page.
  void ButtonLogRefreshClick();
  void ButtonAccessLogClearClick();
  void ButtonAccessLogSaveClick();
  void EditAccessLogSearchChange();
  // Reads the log again when it changed since it was last read (log_page.cpp).
  void FollowLog();

  // Status page (status_page.cpp).
  void ButtonStartLauncherClick();
  void ButtonTestFilterClick();
  void ButtonSendTestMailClick();
  void ButtonStatusRefreshClick();
  void EditMailHostChange();
  void EditMailPortChange();
  void EditMailUserChange();
  void EditMailPasswordChange();
  void ComboBoxMailSecurityChange();
  void ButtonMailPasswordForgetClick();
  void RefreshStatus();

  // Lists page (lists_page.cpp): the subscribed host lists and SafeSearch,
  // kept in the window until Save writes them to LUMARKIN.INI.
  void ListViewHostListsClick();
  void ButtonHostListAddClick();
  void ButtonHostListDeleteClick();
  void ButtonHostListUpdateClick();
  void ButtonHostListBrowseClick();
  void CheckBoxSafeSearchGoogleClick();
  void CheckBoxSafeSearchYouTubeClick();
  void CheckBoxSafeSearchYouTubeStrictClick();
  void CheckBoxSafeSearchBingClick();
  void CheckBoxSafeSearchDuckDuckGoClick();
  void CheckBoxSafeSearchBraveClick();
  // What the engine last found of each list, shown anew.
  void RefreshHostListStatus();
  const settings::ListsSettings& HostLists() const { return hostLists_; }

  // Schedule page (schedule_page.cpp).
  void RadioButtonScheduleClick();
  void GridScheduleChange();
  void ButtonScheduleEveryHourClick();
  void ButtonScheduleNoHourClick();
  void ShowPresentHour();
  void EditOpenPortsChange();

  // Showing the record and the log.
  void LoadAllSettings();
  void FillList(QListWidget* listBox, ScanList* list);
  void RefreshLog();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct ListPage {
    QListWidget* listBox;
    QLineEdit* edit;
    QRadioButton* level1;
    QRadioButton* level2;
    QRadioButton* level3;
    uint32_t OptionsRecord::*list;
  };

  void ApplyFormSettings();
  void ConnectHandlers();
  void ConnectStatusHandlers();
  void StatusPageShown(bool shown);
  void ShowStatusLine(QLabel* label, const QString& text);
  void ShowLoggingOff();
  void ShowMailFields();
  void ShowProfileTitle(const FilterStatus& status);
  bool ChooseNewPassword();
  void ConnectLogPageHandlers();
  void LogPageShown(bool shown);
  QList<QByteArray> ShownLogLines() const;
  void ShowLogLines(bool toEnd);
  void NoteLogStamp();
  bool SaveMailLogin();
  void PlaceOnScreen();
  void SetModified(bool modified);
  void SetTabs(bool withPages);
  void StepPage(int step);
  void AccessWaitOver();
  void WriteFlag(const QCheckBox* box, uint16_t& flag);
  void CopyEditToField(const QLineEdit* edit, char* field, std::size_t fieldSize);
  void ShowFlag(QCheckBox* box, uint16_t flag);
  void UpdateApplicationHint(QWidget* under);
  bool SaveOptions();
  void ShowLoadProblem();
  ScanList* ListOf(const ListPage& page) const;
  uint16_t SelectedLevel(const ListPage& page) const;
  static int SelectedIndex(const QListWidget* listBox);
  void ClearSelection(QListWidget* listBox);
  void ListClick(const ListPage& page);
  void AddClick(const ListPage& page);
  void DeleteClick(const ListPage& page);
  void ChangeClick(const ListPage& page);
  QString EntryRefusal(const ListPage& page, const ScanElement& entry, int except);
  QString EntryNotes(const ListPage& page, const ScanElement& entry);
  static QString HostEntryNote(std::string_view typed);
  void ConnectScheduleHandlers();
  void LoadSchedules();
  bool SaveSchedules();
  filter::HourMask& ShownSchedule();

  void ConnectHostListHandlers();
  void LoadHostLists();
  bool SaveHostLists();
  void FillHostLists();
  void ShowSafeSearch();
  void SafeSearchClick();

  Ui::MainForm ui;
  Dialogs& dialogs_;
  AllocFunction alloc_;
  SaveFileDialog SaveDialog1;
  ListPage phrases_{};
  ListPage domains_{};
  ListPage newsGroups_{};
  QList<QByteArray> logLines_;
  // The Access Log page's look at the log while it is shown, and what the
  // log files were like when last read.
  QTimer* logFollowTimer_ = nullptr;
  QByteArray logStamp_;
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
  // The Status page: its refresh while shown, Test the Filter, and a test
  // message on its way.
  QTimer* statusTimer_ = nullptr;
  FilterCheck* filterCheck_ = nullptr;
  std::unique_ptr<filter::TestMail> testMail_;
  // The mail server's login as shown; the password is never read back: the
  // edit holds only a new one, to be stored on Save, and `forgetMailPassword_`
  // marks a stored one to be removed then.
  settings::MailLogin mailLogin_;
  bool forgetMailPassword_ = false;
  // The schedules as shown (settings file: settings/settings_file.h), and the
  // machine's zone, by which the present hour is framed.
  schedule::ScheduleSettings schedules_;
  schedule::Zone zone_;
  // The supervised accounts' open ports as read (settings/ports.h); the
  // edit's text is written on Save only when it says other ports.
  std::vector<std::uint16_t> openPorts_;
  QTimer* presentHourTimer_ = nullptr;

  // The Lists page's lists and switches, as shown (saved with the options).
  settings::ListsSettings hostLists_;

  // The three fields of the window's state.
  bool AccessGranted = false;
  OptionsRecord* Options = nullptr;
  bool Modified = false;
};

}  // namespace lumarkin::config
