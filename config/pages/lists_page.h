// The Lists page: the supervisor's subscribed host lists (a file, a folder
// of categories, or an https:// address, each with its level) and the
// SafeSearch switches. They live in LUMARKIN.INI beside the stored options
// (settings/lists.h); the page keeps them as shown until Save writes them,
// and the engine takes them up with the reload, as it does the options.
// What the engine found of each list (LISTSTAT.INI) is shown as it comes.
#pragma once

#include <memory>

#include "config/pages/page.h"
#include "settings/lists.h"

namespace Ui {
class ListsPage;
}

namespace lumarkin::config {

class Dialogs;

class ListsPage final : public SettingsPage {
 public:
  ListsPage(PageHost& host, Dialogs& dialogs);
  ~ListsPage() override;

  // Reads the lists and switches from LUMARKIN.INI.
  void Load() override;
  // Writes them there; false after telling the supervisor why.
  bool Save();
  const settings::ListsSettings& HostLists() const { return hostLists_; }

 private:
  void FillHostLists();
  // What the engine last found of each list, shown anew.
  void RefreshHostListStatus();
  void ListViewHostListsClick();
  void ButtonHostListAddClick();
  void ButtonHostListDeleteClick();
  void ButtonHostListUpdateClick();
  void ButtonHostListBrowseClick();
  void ShowSafeSearch();
  void SafeSearchClick();

  std::unique_ptr<Ui::ListsPage> ui_;
  Dialogs& dialogs_;
  // The lists and switches as shown.
  settings::ListsSettings hostLists_;
};

}  // namespace lumarkin::config
