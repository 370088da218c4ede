// A page of the configuration window: a widget made from its own form
// description, knowing its controls and its part of the settings. The
// window (TMainForm, config/main_form.h) is the pages' host: it holds the
// options record, the access password, the hint panel and the mark of
// unsaved changes, shows one page at a time, and loads and saves them all
// together.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include "options/varnosk.h"

class QLabel;

namespace lumarkin::config {

struct FilterStatus;

// What a page asks of the window.
class PageHost {
 public:
  // The options record shown; null only while the window has none.
  virtual OptionsRecord* Record() const = 0;
  // Marks the settings shown as changed since they were loaded or saved.
  virtual void SetModified(bool modified) = 0;
  // Puts a message into the hint panel, where it stays until the pointer
  // finds another hint.
  virtual void ShowHintText(const QString& text) = 0;
  virtual QString HintText() const = 0;
  // The hint of the control under the pointer again.
  virtual void ShowHint() = 0;
  // Tells on the pages that show it whether violations reach the log.
  virtual void ShowLoggingOff() = 0;
  // The window's title, naming the service's profile the status names.
  virtual void ShowProfileTitle(const FilterStatus& status) = 0;
  // The window's own buttons on the pages: Request Access, Save All
  // Settings, Reload All Settings.
  virtual void RequestAccess() = 0;
  virtual void SaveAllSettings() = 0;
  virtual void LoadAllSettings() = 0;

 protected:
  ~PageHost() = default;
};

class SettingsPage : public QWidget {
 public:
  SettingsPage(const SettingsPage&) = delete;
  SettingsPage& operator=(const SettingsPage&) = delete;
  // None of the controls may reach a handler of the page on its way out.
  ~SettingsPage() override;

  // Shows the page's part of the stored settings, read anew; the window
  // calls it on every load.
  virtual void Load() {}
  // Called whenever the notebook shows another page: `shown` tells whether
  // it is this one.
  virtual void Shown(bool shown) { static_cast<void>(shown); }

  // Shows `controls` as settings a policy governs: each disabled, and
  // `line` at the foot of the page (LabelManaged), saying by what. An empty
  // line gives back the controls it took (those it found enabled) and hides
  // the line.
  void ShowManaged(const QString& line, const QList<QWidget*>& controls);
  // The page's controls that change settings: its buttons, fields and
  // boxes, but not its lists, which stay to be looked through, nor the
  // window's own buttons (Request Access and the settings' Save and Reload).
  QList<QWidget*> Controls() const;

 protected:
  // Made on its own; the window puts it into the notebook.
  explicit SettingsPage(PageHost& host) : host_(host) {}
  OptionsRecord* Record() const { return host_.Record(); }
  // Whether the notebook shows this page now.
  bool IsShownPage() const;

  PageHost& host_;

 private:
  QLabel* managedLine_ = nullptr;
  QList<QWidget*> managed_;
};

}  // namespace lumarkin::config
