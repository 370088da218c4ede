// The three pages of the options record's lists: Phrases, Domains and News
// Groups. Each shows its list's entries, each with its violation level, and
// adds, deletes and changes them in the record; the record is stored with
// Save All Settings. An entry the filter could not use is refused, with the
// reason in the hint panel; a host entry is stored as the host name the
// filter reads from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/pages/page.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace Ui {
class PhrasesPage;
class DomainsPage;
class NewsGroupsPage;
}  // namespace Ui

namespace lumarkin::config {

class EntryListPage : public SettingsPage {
 public:
  void Load() override;

 protected:
  // The page's controls, from its form description.
  struct Controls {
    QListWidget* listBox;
    QLineEdit* edit;
    QRadioButton* level1;
    QRadioButton* level2;
    QRadioButton* level3;
    QPushButton* add;
    QPushButton* remove;
    QPushButton* change;
  };

  EntryListPage(PageHost& host, uint32_t OptionsRecord::*list)
      : SettingsPage(host), list_(list) {}
  // Takes the controls up, once the form description has made them.
  void UseControls(const Controls& controls);

  // Why the filter could not use a text of this list's kind (a phrase the
  // notation cannot read, a host that is no host); empty when it can.
  virtual QString KindRefusal(std::string_view text) const;
  // The text stored for an entry as typed: what the filter reads from it
  // where the list's kind has one reading (a host name), else as typed.
  virtual QByteArray StoredText(const QByteArray& typed) const;

 private:
  ScanList* List() const;
  uint16_t SelectedLevel() const;
  QString EntryRefusal(const ScanElement& entry, int except) const;
  // The entry to add or change to from the edit, and what the hint panel
  // tells of it when it is stored other than as typed.
  ScanElement TypedEntry(QString& stored) const;
  void ListClick();
  void AddClick();
  void DeleteClick();
  void ChangeClick();

  uint32_t OptionsRecord::*list_;
  Controls controls_{};
};

class PhrasesPage final : public EntryListPage {
 public:
  explicit PhrasesPage(PageHost& host);
  ~PhrasesPage() override;

 private:
  QString KindRefusal(std::string_view text) const override;

  std::unique_ptr<Ui::PhrasesPage> ui_;
};

class DomainsPage final : public EntryListPage {
 public:
  explicit DomainsPage(PageHost& host);
  ~DomainsPage() override;

 private:
  QString KindRefusal(std::string_view text) const override;
  QByteArray StoredText(const QByteArray& typed) const override;
  void EditDomainChange();

  std::unique_ptr<Ui::DomainsPage> ui_;
};

class NewsGroupsPage final : public EntryListPage {
 public:
  explicit NewsGroupsPage(PageHost& host);
  ~NewsGroupsPage() override;

 private:
  std::unique_ptr<Ui::NewsGroupsPage> ui_;
};

}  // namespace lumarkin::config
