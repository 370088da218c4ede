#include "config/pages/entry_list_page.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <cstring>

#include "config/settings_logic.h"
#include "config/widgets.h"
#include "phrase/compiler.h"
#include "ui_DomainsPage.h"
#include "ui_NewsGroupsPage.h"
#include "ui_PhrasesPage.h"

namespace lumarkin::config {

namespace {

// What the filter makes of a host entry, when that is not simply what was
// typed: the name it uses, or that it cannot use the entry.
QString HostEntryNote(std::string_view typed) {
  const HostEntryReading reading = ReadHostEntry(typed);
  if (reading.name.isEmpty()) {
    return QByteArray(typed.data(), static_cast<qsizetype>(typed.size())).trimmed().isEmpty()
               ? QString()
               : QString("The filter cannot use it: it is not a host name or address.");
  }
  if (!reading.differs) return {};
  return QString("The filter reads it as the host \"%1\".").arg(QString::fromUtf8(reading.name));
}

}  // namespace

void EntryListPage::UseControls(const Controls& controls) {
  controls_ = controls;
  LimitTypingOnly(controls_.edit);
  UseListSelectionModel(controls_.listBox);
  connect(controls_.listBox, &QListWidget::itemSelectionChanged, this, &EntryListPage::ListClick);
  connect(controls_.add, &QPushButton::clicked, this, &EntryListPage::AddClick);
  connect(controls_.remove, &QPushButton::clicked, this, &EntryListPage::DeleteClick);
  connect(controls_.change, &QPushButton::clicked, this, &EntryListPage::ChangeClick);
}

void EntryListPage::Load() { FillList(controls_.listBox, List()); }

ScanList* EntryListPage::List() const {
  return static_cast<ScanList*>(VARNOSK_ResolveFarPointer(Record()->*list_));
}

uint16_t EntryListPage::SelectedLevel() const {
  if (controls_.level1->isChecked()) return 1;
  if (controls_.level2->isChecked()) return 2;
  return controls_.level3->isChecked() ? 3 : 0;
}

void EntryListPage::ListClick() {
  int index = SelectedIndex(controls_.listBox);
  if (index < 0 || Record() == nullptr) return;
  const ScanElement* element =
      VARNOSK_GetScanElement(Record(), List(), static_cast<int16_t>(index));
  if (element == nullptr) return;
  SetListEditText(controls_.edit, FieldString(element->Text, sizeof element->Text));
  switch (element->Level) {
    case 1:
      controls_.level1->setChecked(true);
      break;
    case 2:
      controls_.level2->setChecked(true);
      break;
    case 3:
      controls_.level3->setChecked(true);
      break;
    default:
      break;
  }
}

QString EntryListPage::KindRefusal(std::string_view) const { return {}; }

QByteArray EntryListPage::StoredText(const QByteArray& typed) const { return typed; }

ScanElement EntryListPage::TypedEntry(QString& stored) const {
  const QByteArray typed = EditBytes(controls_.edit);
  const QByteArray text = StoredText(typed);
  stored = text.toLower() != typed.trimmed().toLower()
               ? QString(" as \"%1\", the name the filter reads from it.").arg(QString::fromUtf8(text))
               : QString();
  return MakeScanElement(SelectedLevel(), View(text));
}

// Why the filter could not use an entry about to be added or changed (as it
// is stored, cut to its element): nothing in it, a text of the list's kind
// that it cannot read, or an entry listed already. Empty when it can; the
// entry is then stored.
QString EntryListPage::EntryRefusal(const ScanElement& entry, int except) const {
  const std::string_view text = FieldText(entry.Text, sizeof entry.Text);
  if (QByteArray(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty())
    return "The entry is empty.";
  if (QString refusal = KindRefusal(text); !refusal.isEmpty()) return refusal;
  const ScanList* list = List();
  if (int listed = list != nullptr ? FindListedEntry(*list, text, except) : -1; listed >= 0) {
    return QString("It is listed already, as entry %1 (level %2).")
        .arg(listed + 1)
        .arg(static_cast<unsigned>(list->Elements[listed].Level));
  }
  return {};
}

void EntryListPage::AddClick() {
  ScanList* list = List();
  QString stored;
  ScanElement entry = TypedEntry(stored);
  // Refused with the reason, the typed entry kept to be mended.
  if (const QString refusal = EntryRefusal(entry, -1); !refusal.isEmpty()) {
    host_.ShowHintText("Not added. " + refusal);
    return;
  }
  if (VARNOSK_AddScanElement(Record(), list, &entry) != 0 && !stored.isEmpty())
    host_.ShowHintText("Added" + stored);
  FillList(controls_.listBox, list);
  if (controls_.listBox->count() > 0) {
    QSignalBlocker block(controls_.listBox);
    controls_.listBox->setCurrentRow(controls_.listBox->count() - 1);
  }
  controls_.edit->clear();
  host_.SetModified(true);
}

void EntryListPage::DeleteClick() {
  int index = SelectedIndex(controls_.listBox);
  if (index < 0) return;
  ScanList* list = List();
  VARNOSK_DeleteScanElement(Record(), list, static_cast<int16_t>(index));
  FillList(controls_.listBox, list);
  host_.SetModified(true);
}

void EntryListPage::ChangeClick() {
  int index = SelectedIndex(controls_.listBox);
  if (index < 0) return;
  QString stored;
  ScanElement entry = TypedEntry(stored);
  if (const QString refusal = EntryRefusal(entry, index); !refusal.isEmpty()) {
    host_.ShowHintText("Not changed. " + refusal);
    return;
  }
  ScanElement* slot = VARNOSK_GetScanElement(Record(), List(), static_cast<int16_t>(index));
  if (slot != nullptr) {
    std::memcpy(slot, &entry, sizeof entry);
    if (!stored.isEmpty()) host_.ShowHintText("Changed" + stored);
  }
  {
    QSignalBlocker block(controls_.listBox);
    controls_.listBox->item(index)->setText(QString::fromUtf8(ScanItemText(entry)));
  }
  ClearSelection(controls_.listBox);
  controls_.edit->clear();
  host_.SetModified(true);
}

// ---- Phrases ------------------------------------------------------------------

PhrasesPage::PhrasesPage(PageHost& host)
    : EntryListPage(host, &OptionsRecord::PhraseList),
      ui_(std::make_unique<Ui::PhrasesPage>()) {
  ui_->setupUi(this);
  UseControls({ui_->ListBoxPhrases, ui_->EditPhrase, ui_->RadioButtonPhraseL1,
               ui_->RadioButtonPhraseL2, ui_->RadioButtonPhraseL3, ui_->ButtonPhraseAdd,
               ui_->ButtonPhraseDelete, ui_->ButtonPhraseChange});
}

PhrasesPage::~PhrasesPage() = default;

// A phrase the notation cannot read, by phrase/compiler.h's own rule.
QString PhrasesPage::KindRefusal(std::string_view text) const {
  switch (filter::FindPhraseProblem(text)) {
    case filter::PhraseProblem::kNone:
    case filter::PhraseProblem::kEmpty:
      break;
    case filter::PhraseProblem::kNotClosed:
      return "Its brackets do not balance: a '[' is not closed by a ']'.";
    case filter::PhraseProblem::kNotOpened:
      return "Its brackets do not balance: a ']' has no '[' before it.";
    case filter::PhraseProblem::kNested:
      return "Its brackets do not balance: a '[' opens inside another [...], and groups do "
             "not nest.";
    case filter::PhraseProblem::kEmptyGroup:
      return "A group [...] in it is empty.";
    case filter::PhraseProblem::kNothingToMatch:
      return "Every group in it is optional, so it would match nothing.";
  }
  return {};
}

// ---- Domains ------------------------------------------------------------------

DomainsPage::DomainsPage(PageHost& host)
    : EntryListPage(host, &OptionsRecord::DomainList),
      ui_(std::make_unique<Ui::DomainsPage>()) {
  ui_->setupUi(this);
  UseControls({ui_->ListBoxDomains, ui_->EditDomain, ui_->RadioButtonDomainL1,
               ui_->RadioButtonDomainL2, ui_->RadioButtonDomainL3, ui_->ButtonDomainAdd,
               ui_->ButtonDomainDelete, ui_->ButtonDomainChange});
  connect(ui_->EditDomain, &QLineEdit::textEdited, this, &DomainsPage::EditDomainChange);
}

DomainsPage::~DomainsPage() = default;

QString DomainsPage::KindRefusal(std::string_view text) const {
  if (ReadHostEntry(text).name.isEmpty())
    return "The filter cannot use it: it is not a host name or address.";
  return {};
}

// The host name, so that the list, the Access Log and the reports show the
// entry as the filter matches it ("https://Games.Example.net/" is stored as
// "games.example.net"). One the filter cannot use is kept as typed, for the
// refusal to name.
QByteArray DomainsPage::StoredText(const QByteArray& typed) const {
  const HostEntryReading reading = ReadHostEntry(View(typed));
  return reading.name.isEmpty() ? typed : reading.name;
}

// While a host entry is typed, the hint panel tells the name the filter
// will take from it.
void DomainsPage::EditDomainChange() {
  const QString note = HostEntryNote(View(EditBytes(ui_->EditDomain)));
  if (!note.isEmpty()) {
    host_.ShowHintText(note);
  } else if (host_.HintText().startsWith("The filter ")) {
    host_.ShowHint();  // the entry reads as typed again: the note no longer holds
  }
}

// ---- News groups ----------------------------------------------------------------

NewsGroupsPage::NewsGroupsPage(PageHost& host)
    : EntryListPage(host, &OptionsRecord::NewsGroupList),
      ui_(std::make_unique<Ui::NewsGroupsPage>()) {
  ui_->setupUi(this);
  UseControls({ui_->ListBoxNewsGroups, ui_->EditNewsGroup, ui_->RadioButtonNewsGroupL1,
               ui_->RadioButtonNewsGroupL2, ui_->RadioButtonNewsGroupL3,
               ui_->ButtonNewsGroupAdd, ui_->ButtonNewsGroupDelete, ui_->ButtonNewsGroupChange});
}

NewsGroupsPage::~NewsGroupsPage() = default;

}  // namespace lumarkin::config
