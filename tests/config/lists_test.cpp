// The Phrases, Domain Names and Newsgroups pages, each run through the same
// cases.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <cstring>
#include <functional>

#include "config/settings_logic.h"
#include "fixture.h"

namespace lumarkin::config::test {
namespace {

struct ListPageNames;
void PrintTo(const ListPageNames& page, std::ostream* out);

struct ListPageNames {
  int page;
  const char* listBox;
  const char* edit;
  const char* level[3];
  const char* add;
  const char* remove;
  const char* change;
  uint32_t OptionsRecord::*list;
};

const ListPageNames kPages[] = {
    {4,
     "ListBoxPhrases",
     "EditPhrase",
     {"RadioButtonPhraseL1", "RadioButtonPhraseL2", "RadioButtonPhraseL3"},
     "ButtonPhraseAdd",
     "ButtonPhraseDelete",
     "ButtonPhraseChange",
     &OptionsRecord::PhraseList},
    {5,
     "ListBoxDomains",
     "EditDomain",
     {"RadioButtonDomainL1", "RadioButtonDomainL2", "RadioButtonDomainL3"},
     "ButtonDomainAdd",
     "ButtonDomainDelete",
     "ButtonDomainChange",
     &OptionsRecord::DomainList},
    {6,
     "ListBoxNewsGroups",
     "EditNewsGroup",
     {"RadioButtonNewsGroupL1", "RadioButtonNewsGroupL2", "RadioButtonNewsGroupL3"},
     "ButtonNewsGroupAdd",
     "ButtonNewsGroupDelete",
     "ButtonNewsGroupChange",
     &OptionsRecord::NewsGroupList},
};

void PrintTo(const ListPageNames& page, std::ostream* out) { *out << page.listBox; }

class ListPageTest : public FormTest, public ::testing::WithParamInterface<ListPageNames> {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    const ListPageNames& p = GetParam();
    ShowPage(p.page);
    listBox = Find<QListWidget>(p.listBox);
    edit = Find<QLineEdit>(p.edit);
    for (int i = 0; i < 3; ++i) level[i] = Find<QRadioButton>(p.level[i]);
    add = Find<QPushButton>(p.add);
    remove = Find<QPushButton>(p.remove);
    change = Find<QPushButton>(p.change);
    list = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(Record()->*p.list));
    ASSERT_NE(list, nullptr);
  }

  // Puts these entries into the record's list and shows them.
  void SetEntries(const std::vector<std::pair<uint16_t, std::string>>& entries) {
    list->Count = 0;
    for (const auto& [lvl, text] : entries) {
      ScanElement element = MakeScanElement(lvl, text);
      ASSERT_EQ(VARNOSK_AddScanElement(Record(), list, &element), 1);
    }
    form_->FillList(listBox, list);
  }
  void ClickItem(int row) {
    QTest::mouseClick(listBox->viewport(), Qt::LeftButton, {},
                      listBox->visualItemRect(listBox->item(row)).center());
  }
  void Type(const QString& text) {
    edit->clear();
    TypeText(edit, text);
  }
  int Selected() const {
    auto items = listBox->selectedItems();
    return items.isEmpty() ? -1 : listBox->row(items.first());
  }
  // The list box holds exactly the list, item i showing element i.
  void ExpectInStep() const {
    ASSERT_EQ(listBox->count(), list->Count);
    for (int i = 0; i < list->Count; ++i)
      EXPECT_EQ(listBox->item(i)->text().toUtf8(), ScanItemText(list->Elements[i])) << i;
  }

  QListWidget* listBox = nullptr;
  QLineEdit* edit = nullptr;
  QRadioButton* level[3] = {};
  QPushButton* add = nullptr;
  QPushButton* remove = nullptr;
  QPushButton* change = nullptr;
  ScanList* list = nullptr;
};

TEST_P(ListPageTest, AddAppendsSelectsTheNewItemAndClearsTheEdit) {
  SetEntries({{1, "first.test"}});
  EXPECT_TRUE(level[0]->isChecked());
  QTest::mouseClick(add, Qt::LeftButton);  // an empty edit adds nothing
  ASSERT_EQ(list->Count, 1);
  EXPECT_EQ(Find<QLabel>("HintPanel")->text(), "Not added. The entry is empty.");

  ClickIndicator(level[1]);
  Type("alt.irc");
  QTest::mouseClick(add, Qt::LeftButton);
  ExpectInStep();
  EXPECT_EQ(listBox->item(1)->text(), "2 alt.irc");
  EXPECT_EQ(list->Elements[1].Level, 2);
  EXPECT_EQ(Selected(), 1);
  EXPECT_TRUE(edit->text().isEmpty());  // selecting by program filled nothing in
  EXPECT_TRUE(level[1]->isChecked());   // Add leaves the level alone
  EXPECT_TRUE(form_->IsModified());

  ClickIndicator(level[2]);
  Type("three");
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(list->Elements[2].Level, 3);
}

TEST_P(ListPageTest, ClickingAnItemCopiesItIntoTheEditAndLevel) {
  SetEntries({{1, "one"}, {2, "alt.irc"}, {7, "odd level"}, {3, "three"}});
  ClickItem(1);
  EXPECT_EQ(edit->text(), "alt.irc");
  EXPECT_TRUE(level[1]->isChecked());
  // The keyboard moves the selection too.
  listBox->setFocus();
  QTest::keyClick(listBox, Qt::Key_Down);
  EXPECT_EQ(edit->text(), "odd level");
  EXPECT_TRUE(level[1]->isChecked());  // a level outside 1..3 leaves the buttons
  EXPECT_EQ(listBox->item(2)->text(), "7 odd level");
  ClickItem(3);
  EXPECT_TRUE(level[2]->isChecked());
  EXPECT_FALSE(form_->IsModified());
}

TEST_P(ListPageTest, DeleteRemovesTheSelectedEntry) {
  SetEntries({{1, "a"}, {2, "b"}, {3, "c"}});
  QTest::mouseClick(remove, Qt::LeftButton);  // nothing selected: nothing happens
  EXPECT_EQ(list->Count, 3);
  EXPECT_FALSE(form_->IsModified());

  ClickItem(0);
  Type("kept");
  QTest::mouseClick(remove, Qt::LeftButton);
  ExpectInStep();
  ASSERT_EQ(list->Count, 2);
  EXPECT_EQ(listBox->item(0)->text(), "2 b");
  EXPECT_EQ(listBox->item(1)->text(), "3 c");
  EXPECT_EQ(Selected(), -1);
  EXPECT_EQ(edit->text(), "kept");
  EXPECT_TRUE(form_->IsModified());
}

TEST_P(ListPageTest, ChangeOverwritesTheSelectedEntryInPlace) {
  SetEntries({{1, "a"}, {2, "b"}, {3, "c"}});
  ClickItem(1);
  ClickIndicator(level[2]);
  Type("b2");
  QTest::mouseClick(change, Qt::LeftButton);
  ExpectInStep();
  EXPECT_EQ(listBox->item(1)->text(), "3 b2");
  EXPECT_EQ(listBox->item(0)->text(), "1 a");
  EXPECT_EQ(listBox->item(2)->text(), "3 c");
  EXPECT_EQ(Selected(), -1);
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_TRUE(form_->IsModified());

  // No selection is left: Change and Delete again do nothing.
  Type("again");
  QTest::mouseClick(change, Qt::LeftButton);
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(list->Count, 3);
  EXPECT_EQ(listBox->item(1)->text(), "3 b2");
}

TEST_P(ListPageTest, AFullListRefusesAddButStaysInStep) {
  std::vector<std::pair<uint16_t, std::string>> entries;
  for (int i = 0; i < 63; ++i) entries.push_back({1, "entry" + std::to_string(i) + ".test"});
  SetEntries(entries);
  ExpectInStep();
  Type("the64th.test");
  QTest::mouseClick(add, Qt::LeftButton);
  ExpectInStep();
  EXPECT_EQ(list->Count, 63);
  EXPECT_EQ(listBox->item(62)->text(), "1 entry62.test");
  EXPECT_EQ(Selected(), 62);
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_TRUE(form_->IsModified());  // also when the entry was refused

  entries.pop_back();
  SetEntries(entries);
  Type("the63rd.test");
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(list->Count, 63);
  EXPECT_EQ(listBox->item(62)->text(), "1 the63rd.test");
  EXPECT_EQ(Selected(), 62);
}

TEST_P(ListPageTest, ADamagedCountShowsAnEmptyList) {
  SetEntries({{1, "a"}});
  for (int16_t count : {int16_t{64}, int16_t{-1}}) {
    list->Count = count;
    form_->FillList(listBox, list);
    EXPECT_EQ(listBox->count(), 0);
    EXPECT_EQ(list->Count, 0);
  }
}

TEST_P(ListPageTest, LongEntriesAreCutWithinTheElement) {
  SetEntries({});
  list->Elements[1].Level = 0x5A5A;
  Type(QString(120, QChar(0xE9)));
  EXPECT_EQ(edit->text().size(), 100);  // the edit takes 100 characters
  QTest::mouseClick(add, Qt::LeftButton);
  if (GetParam().page == 5) {
    // A host label of 100 letters is no host name: nothing is stored.
    EXPECT_EQ(list->Count, 0);
    EXPECT_EQ(list->Elements[1].Level, 0x5A5A);
    return;
  }
  // 100 two-byte characters are 200 bytes: 63 of them (126 bytes) fit.
  EXPECT_EQ(FieldText(list->Elements[0].Text, 128),
            QString(63, QChar(0xE9)).toUtf8().toStdString());
  EXPECT_EQ(list->Elements[1].Level, 0x5A5A);  // the next slot is untouched
}

TEST_P(ListPageTest, AnEntryLongerThanTheTypingLimitIsShownAndChangedWhole) {
  const std::string longText(120, 'x');
  SetEntries({{1, "short"}, {2, longText}});
  ClickItem(1);
  EXPECT_EQ(edit->text().toStdString(), longText);
  TypeText(edit, "yz");  // the edit is past its typing limit: nothing more goes in
  EXPECT_EQ(edit->text().toStdString(), longText);
  QTest::keyClick(edit, Qt::Key_Backspace);  // but it can be shortened
  EXPECT_EQ(edit->text().size(), 119);
  QTest::mouseClick(change, Qt::LeftButton);
  EXPECT_EQ(FieldText(list->Elements[1].Text, 128), std::string(119, 'x'));
  EXPECT_EQ(list->Elements[1].Level, 2);
}

// A paste longer than the typing limit goes in as far as it fits, as the
// tail of what was pasted is cut, wherever the cursor stands.
TEST_P(ListPageTest, APasteLongerThanTheTypingLimitIsCutToFit) {
  struct Case {
    const char* name;
    QString before;
    int cursor;
    bool selectAll;
    QString pasted;
    QString after;
  } cases[] = {
      {"into an empty edit", "", 0, false, QString(150, 'p'), QString(100, 'p')},
      {"at the end", QString(95, 'a'), 95, false, "0123456789", QString(95, 'a') + "01234"},
      {"in the middle", "abc", 1, false, QString(120, 'x'), "a" + QString(97, 'x') + "bc"},
      {"over a selection", "hello", 0, true, QString(130, 'y'), QString(100, 'y')},
      {"just fitting", QString(90, 'a'), 90, false, "0123456789", QString(90, 'a') + "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit->setText(c.before);
    edit->setCursorPosition(c.cursor);
    if (c.selectAll) edit->selectAll();
    QApplication::clipboard()->setText(c.pasted);
    edit->setFocus();
    QTest::keySequence(edit, QKeySequence::Paste);
    EXPECT_EQ(edit->text(), c.after);
  }
}

// What looks selected is selected: no item is current without being
// selected (the first item of a list that gets the focus was), and no click
// or key empties the selection of a list with items, so Delete and Change
// always act on the item shown selected.
TEST_P(ListPageTest, WhatLooksSelectedIsSelected) {
  SetEntries({{1, "a"}, {2, "b"}, {3, "c"}});
  auto expectInStep = [&] { EXPECT_EQ(listBox->currentRow(), Selected()); };
  add->setFocus();
  listBox->setFocus(Qt::TabFocusReason);
  expectInStep();
  EXPECT_EQ(Selected(), -1);
  QTest::keyClick(listBox, Qt::Key_Down);  // the first item, selected
  EXPECT_EQ(Selected(), 0);
  EXPECT_EQ(edit->text(), "a");
  expectInStep();

  const QPoint belowTheItems(10, listBox->viewport()->height() - 4);
  struct Gesture {
    const char* name;
    std::function<void()> make;
  } gestures[] = {
      {"Ctrl+click on the selected item",
       [&] {
         QTest::mouseClick(listBox->viewport(), Qt::LeftButton, Qt::ControlModifier,
                           listBox->visualItemRect(listBox->item(1)).center());
       }},
      {"a click below the items",
       [&] { QTest::mouseClick(listBox->viewport(), Qt::LeftButton, {}, belowTheItems); }},
      {"Ctrl+Space", [&] { QTest::keyClick(listBox, Qt::Key_Space, Qt::ControlModifier); }},
      {"Ctrl+Down", [&] { QTest::keyClick(listBox, Qt::Key_Down, Qt::ControlModifier); }},
  };
  for (const Gesture& gesture : gestures) {
    SCOPED_TRACE(gesture.name);
    ClickItem(1);
    ASSERT_EQ(Selected(), 1);
    gesture.make();
    EXPECT_NE(Selected(), -1) << "the selection is gone";
    expectInStep();
  }

  ClickItem(1);
  QTest::keyClick(listBox, Qt::Key_Space, Qt::ControlModifier);
  QTest::mouseClick(remove, Qt::LeftButton);
  ExpectInStep();
  ASSERT_EQ(list->Count, 2);
  EXPECT_EQ(listBox->item(1)->text(), "3 c") << "the item shown selected went";
  EXPECT_EQ(Selected(), -1);
  expectInStep();
}

// An entry listed already (as the filter compares: ASCII case and blanks at
// the ends do not count), or a phrase whose brackets do not pair up, is
// added or changed all the same, and the hint panel says what to look at.
// What the filter cannot use is refused (entries_test.cpp has the whole
// table); a host typed otherwise is added with the name the filter takes.
TEST_P(ListPageTest, AddAndChangeTellAboutDuplicatesBracketsAndHostNames) {
  const int page = GetParam().page - 4;  // phrases, domains, news groups
  auto* hint = Find<QLabel>("HintPanel");
  const char* const listed = "Not added. It is listed already, as entry 2 (level 2).";
  const char* const noHost =
      "Not added. The filter cannot use it: it is not a host name or address.";
  struct Case {
    const char* typed;
    const char* told[3];  // by page; nothing told: null
    const char* hostStored;  // what the Domains page stores; null: as typed
  } cases[] = {
      {"fresh.entry", {nullptr, nullptr, nullptr}, nullptr},
      {"  Alt.IRC ", {listed, listed, listed}, nullptr},
      {"[one,two",
       {"Not added. Its brackets do not balance: a '[' is not closed by a ']'.", noHost, nullptr},
       nullptr},
      {"[one[two]]",
       {"Not added. Its brackets do not balance: a '[' opens inside another [...], "
        "and groups do not nest.",
        "Added as \"one[two\", the name the filter reads from it.", nullptr},
       "one[two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SetEntries({{1, "one"}, {2, "alt.irc"}});
    hint->clear();
    Type(c.typed);
    QTest::mouseClick(add, Qt::LeftButton);
    const bool refused = c.told[page] != nullptr && QString(c.told[page]).startsWith("Not added");
    ASSERT_EQ(list->Count, refused ? 2 : 3);
    if (!refused) {
      EXPECT_EQ(FieldText(list->Elements[2].Text, 128),
                std::string(page == 1 && c.hostStored != nullptr ? c.hostStored : c.typed));
    }
    EXPECT_EQ(hint->text(), c.told[page] != nullptr ? QString(c.told[page]) : QString());
  }

  // Change compares with the other entries, not with the one it changes.
  SetEntries({{1, "one"}, {2, "alt.irc"}});
  hint->clear();
  ClickItem(0);
  Type("ONE");
  QTest::mouseClick(change, Qt::LeftButton);
  EXPECT_TRUE(hint->text().isEmpty()) << hint->text().toStdString();
  ClickItem(0);
  Type("alt.irc");
  QTest::mouseClick(change, Qt::LeftButton);
  EXPECT_EQ(FieldText(list->Elements[0].Text, 128), page == 1 ? "one" : "ONE")
      << "a host is stored in lower case";
  EXPECT_EQ(hint->text(), "Not changed. It is listed already, as entry 2 (level 2).");
}

// The current item of a list box is in sight whenever the list has the
// focus, and the selection looks the same whether the list has the focus or
// not (the supervisor picks an entry, then edits it in the edit below).
TEST_P(ListPageTest, TheFocusedItemIsInSight) {
  std::vector<std::pair<uint16_t, std::string>> entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back(1, "entry " + std::to_string(i));
  SetEntries(entries);
  listBox->scrollToItem(listBox->item(35));
  ClickItem(35);
  ASSERT_EQ(Selected(), 35);
  edit->setFocus(Qt::TabFocusReason);
  listBox->verticalScrollBar()->setValue(0);
  ASSERT_FALSE(listBox->viewport()->rect().intersects(listBox->visualItemRect(listBox->item(35))));
  listBox->setFocus(Qt::BacktabFocusReason);
  EXPECT_TRUE(listBox->viewport()->rect().contains(listBox->visualItemRect(listBox->item(35))));

  const QPalette palette = listBox->palette();
  EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Highlight),
            palette.color(QPalette::Active, QPalette::Highlight));
  EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::HighlightedText),
            palette.color(QPalette::Active, QPalette::HighlightedText));
}

// A host entry typed as a browser shows it, or as an international name, is
// stored as the host name the filter reads from it (lower case, no scheme,
// path or port, an international name in its ASCII form), so that the list,
// the Access Log and the reports show what the filter matches. While it is
// typed and when it is added or changed, the hint panel names that host.
TEST_F(FormTest, AHostEntryIsStoredAsTheHostNameTheFilterReads) {
  ShowPage(5);
  auto* hint = Find<QLabel>("HintPanel");
  auto* edit = Find<QLineEdit>("EditDomain");
  auto* listBox = Find<QListWidget>("ListBoxDomains");
  auto* list = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(Record()->DomainList));
  list->Count = 0;
  form_->FillList(listBox, list);
  struct Case {
    const char* typed;
    const char* stored;  // null: refused
  } cases[] = {
      {"https://games.example.net/", "games.example.net"},
      {"https://Www.Example.com:8080/some/page?x=1", "www.example.com"},
      {" *.example.org. ", "example.org"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"B\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
      {"http://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/x", "xn--fsqu00a.xn--0zwm56d"},
      {"Example.NET", "example.net"},  // only the case differs: stored, nothing told
      {"plain.example", "plain.example"},
      {"user@example.com", nullptr},
      {"\xE2\x98\x83.example", nullptr},  // a snowman is no letter of any name
  };
  const QString tellsHost = "The filter reads it as the host \"%1\".";
  const QString added = "Added as \"%1\", the name the filter reads from it.";
  const QString refused = "The filter cannot use it: it is not a host name or address.";
  for (const Case& c : cases) {
    const QString typed = QString::fromUtf8(c.typed);
    SCOPED_TRACE(c.typed);
    const bool shown = c.stored != nullptr && typed.trimmed().toLower() != c.stored;
    hint->clear();
    edit->clear();
    TypeText(edit, typed);
    if (c.stored == nullptr) {
      EXPECT_EQ(hint->text(), refused);
    } else if (shown) {
      EXPECT_EQ(hint->text(), tellsHost.arg(c.stored));
    } else {
      EXPECT_FALSE(hint->text().startsWith("The filter")) << hint->text().toStdString();
    }
    hint->clear();
    const int before = listBox->count();
    QTest::mouseClick(Find<QPushButton>("ButtonDomainAdd"), Qt::LeftButton);
    if (c.stored == nullptr) {
      EXPECT_EQ(hint->text(), "Not added. " + refused);
      EXPECT_EQ(listBox->count(), before);
      EXPECT_EQ(edit->text(), typed) << "kept to be mended";
      continue;
    }
    EXPECT_EQ(hint->text(), shown ? added.arg(c.stored) : QString());
    ASSERT_EQ(listBox->count(), before + 1);
    EXPECT_EQ(FieldText(list->Elements[list->Count - 1].Text, 128), c.stored);
    EXPECT_TRUE(listBox->item(before)->text().contains(c.stored))
        << listBox->item(before)->text().toStdString();
  }

  // The same host written otherwise is the entry listed already.
  TypeText(edit, "HTTPS://GAMES.example.net:443/other");
  QTest::mouseClick(Find<QPushButton>("ButtonDomainAdd"), Qt::LeftButton);
  EXPECT_EQ(hint->text(), "Not added. It is listed already, as entry 1 (level 1).");

  // Changed, an entry is stored the same way.
  listBox->setCurrentRow(0);
  edit->clear();
  TypeText(edit, "http://Other.Example.net/page");
  hint->clear();
  QTest::mouseClick(Find<QPushButton>("ButtonDomainChange"), Qt::LeftButton);
  EXPECT_EQ(hint->text(), "Changed as \"other.example.net\", the name the filter reads from it.");
  EXPECT_EQ(FieldText(list->Elements[0].Text, 128), "other.example.net");
  EXPECT_TRUE(listBox->item(0)->text().contains("other.example.net"));
}

INSTANTIATE_TEST_SUITE_P(Pages, ListPageTest, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.listBox); });

}  // namespace
}  // namespace lumarkin::config::test
