#include "config/widgets.h"

#include <QEvent>
#include <QHash>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QValidator>
#include <algorithm>

#include "config/dialogs.h"
#include "config/settings_logic.h"

namespace lumarkin::config {

namespace {

// List box items of a fixed height.
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  FixedHeightDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(height_);
    return size;
  }

 private:
  int height_;
};

// Limits what the supervisor types or pastes into an edit, not what the
// program puts in. What goes beyond the limit is cut from the end of what was
// just put in (it ends at the cursor), as the edit's own maximum length
// would cut it: a paste that is too long goes in as far as it fits instead of
// not at all. The limit counts characters or UTF-8 bytes. A text the program
// puts in is taken whole (a list entry shown may be longer than the typing
// limit); it can then be shortened but not lengthened.
class InputLimitValidator : public QValidator {
 public:
  InputLimitValidator(QLineEdit* edit, qsizetype limit, InputUnit unit)
      : QValidator(edit), limit_(limit), unit_(unit) {
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { acceptedSize_ = SizeOf(text); });
  }

  State validate(QString& input, int& position) const override {
    const qsizetype allowed = std::max(limit_, acceptedSize_);
    while (SizeOf(input) > allowed && position > 0) {
      int start = position - 1;
      if (start > 0 && input[start].isLowSurrogate() && input[start - 1].isHighSurrogate()) --start;
      input.remove(start, position - start);
      position = start;
    }
    return SizeOf(input) <= allowed ? Acceptable : Invalid;
  }

  // The edit validates a text before it announces it, so a text the program
  // is about to put in is made known first.
  void AcceptProgramText(const QString& text) { acceptedSize_ = SizeOf(text); }

 private:
  qsizetype SizeOf(const QString& text) const {
    return unit_ == InputUnit::kCharacters ? text.size() : text.toUtf8().size();
  }

  qsizetype limit_;
  InputUnit unit_;
  qsizetype acceptedSize_ = 0;
};

// The list boxes' selection model: what looks selected is selected. An item
// becomes current only together with its selection (a list that got the
// focus showed its first item as current, unselected, and Delete and Change
// then did nothing), the current item follows the selection, and no click or
// key takes the selection away from a list that has items (Ctrl+click on the
// selected item, a click below the items, Ctrl+Space). The program itself
// empties the selection after Delete and Change, through ProgramSelection.
class ListSelectionModel : public QItemSelectionModel {
 public:
  using QItemSelectionModel::QItemSelectionModel;

  void select(const QItemSelection& selection, SelectionFlags command) override {
    if (programChanges_ == 0 && hasSelection() && model()->rowCount() > 0 &&
        WouldLeaveNothingSelected(selection, command)) {
      return;
    }
    QItemSelectionModel::select(selection, command);
    const QModelIndexList rows = selectedIndexes();
    if (!rows.isEmpty() && currentIndex() != rows.first())
      QItemSelectionModel::setCurrentIndex(rows.first(), NoUpdate);
  }
  using QItemSelectionModel::select;

  void setCurrentIndex(const QModelIndex& index, SelectionFlags command) override {
    if (index.isValid() && command == NoUpdate && !isSelected(index)) return;
    QItemSelectionModel::setCurrentIndex(index, command);
  }

  // While one lives, the program changes the selection as it likes.
  class ProgramSelection {
   public:
    explicit ProgramSelection(QListWidget* listBox)
        : model_(static_cast<ListSelectionModel*>(listBox->selectionModel())) {
      ++model_->programChanges_;
    }
    ~ProgramSelection() { --model_->programChanges_; }
    ProgramSelection(const ProgramSelection&) = delete;
    ProgramSelection& operator=(const ProgramSelection&) = delete;

   private:
    ListSelectionModel* model_;
  };

 private:
  bool WouldLeaveNothingSelected(const QItemSelection& selection, SelectionFlags command) const {
    QItemSelection result = command.testFlag(Clear) ? QItemSelection() : this->selection();
    if (command.testFlag(Select)) result.merge(selection, Select);
    if (command.testFlag(Deselect)) result.merge(selection, Deselect);
    if (command.testFlag(Toggle)) result.merge(selection, Toggle);
    return result.isEmpty();
  }

  int programChanges_ = 0;
};

// Keeps the anchored children of one parent at their designed distances
// from its edges while it is resized (AnchorControls).
class AnchorKeeper : public QObject {
 public:
  explicit AnchorKeeper(QWidget* parent) : QObject(parent), designed_(parent->size()) {}

  void Add(QWidget* control, const QString& anchors) {
    Anchored anchored{control, control->geometry(), 0};
    for (const QString& edge : anchors.split(',', Qt::SkipEmptyParts)) {
      const QString name = edge.trimmed();
      if (name == "left") anchored.edges |= kLeft;
      if (name == "top") anchored.edges |= kTop;
      if (name == "right") anchored.edges |= kRight;
      if (name == "bottom") anchored.edges |= kBottom;
      if (name == "hcenter") anchored.edges |= kCentre;
    }
    controls_.append(anchored);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize && watched == parent()) Place();
    return false;
  }

 private:
  enum Edge { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8, kCentre = 16 };
  struct Anchored {
    QWidget* control;
    QRect designed;
    int edges;
  };

  void Place() {
    const QSize size = static_cast<QWidget*>(parent())->size();
    const int wider = std::max(0, size.width() - designed_.width());
    const int taller = std::max(0, size.height() - designed_.height());
    for (const Anchored& anchored : controls_) {
      QRect place = anchored.designed;
      const int edges = anchored.edges;
      if ((edges & kCentre) != 0) {
        place.translate(wider / 2, 0);
      } else if ((edges & kRight) != 0) {
        if ((edges & kLeft) != 0) {
          place.setWidth(place.width() + wider);
        } else {
          place.translate(wider, 0);
        }
      }
      if ((edges & kBottom) != 0) {
        if ((edges & kTop) != 0) {
          place.setHeight(place.height() + taller);
        } else {
          place.translate(0, taller);
        }
      }
      anchored.control->setGeometry(place);
    }
  }

  QSize designed_;
  QList<Anchored> controls_;
};

}  // namespace

void AnchorControls(QWidget* root) {
  QHash<QWidget*, AnchorKeeper*> keepers;
  for (QWidget* control : root->findChildren<QWidget*>()) {
    const QVariant anchors = control->property("anchors");
    QWidget* parent = control->parentWidget();
    if (!anchors.isValid() || parent == nullptr) continue;
    AnchorKeeper*& keeper = keepers[parent];
    if (keeper == nullptr) {
      keeper = new AnchorKeeper(parent);
      parent->installEventFilter(keeper);
    }
    keeper->Add(control, anchors.toString());
  }
}

std::string_view View(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

QByteArray EditBytes(const QLineEdit* edit) { return edit->text().left(kEditTextLimit).toUtf8(); }

void ApplyFormProperties(QWidget* root) {
  QList<QWidget*> widgets{root};
  widgets.append(root->findChildren<QWidget*>());
  for (QWidget* widget : widgets) {
    QVariant pixels = widget->property("fontPixelSize");
    if (pixels.isValid()) {
      QFont font = widget->font();
      font.setPixelSize(pixels.toInt());
      widget->setFont(font);
    }
  }
  for (QWidget* widget : widgets) {
    if (!widget->statusTip().isEmpty() && widget->accessibleDescription().isEmpty())
      widget->setAccessibleDescription(widget->statusTip());
  }
  for (QListWidget* listBox : root->findChildren<QListWidget*>()) {
    QVariant height = listBox->property("itemHeight");
    if (height.isValid())
      listBox->setItemDelegate(new FixedHeightDelegate(height.toInt(), listBox));
    QPalette palette = listBox->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
      palette.setBrush(QPalette::Inactive, role, palette.brush(QPalette::Active, role));
    listBox->setPalette(palette);
  }
  for (QLineEdit* edit : root->findChildren<QLineEdit*>()) {
    if (edit->echoMode() == QLineEdit::Password) UsePasswordMask(edit);
  }
}

void LimitInput(QLineEdit* edit, qsizetype limit, InputUnit unit) {
  edit->setValidator(new InputLimitValidator(edit, limit, unit));
}

void LimitTypingOnly(QLineEdit* edit) {
  qsizetype limit = edit->maxLength();
  edit->setMaxLength(32767);
  LimitInput(edit, limit, InputUnit::kCharacters);
}

void SetListEditText(QLineEdit* edit, const QString& text) {
  if (auto* validator = dynamic_cast<const InputLimitValidator*>(edit->validator()))
    const_cast<InputLimitValidator*>(validator)->AcceptProgramText(text);
  edit->setText(text);
}

void UseListSelectionModel(QListWidget* listBox) {
  QItemSelectionModel* previous = listBox->selectionModel();
  listBox->setSelectionModel(new ListSelectionModel(listBox->model(), listBox));
  delete previous;
}

int SelectedIndex(const QListWidget* listBox) {
  const QList<QListWidgetItem*> selected = listBox->selectedItems();
  return selected.isEmpty() ? -1 : listBox->row(selected.first());
}

void ClearSelection(QListWidget* listBox) {
  QSignalBlocker block(listBox);
  ListSelectionModel::ProgramSelection program(listBox);
  listBox->clearSelection();
  listBox->setCurrentItem(nullptr);
}

void FillList(QListWidget* listBox, ScanList* list) {
  QSignalBlocker block(listBox);
  ListSelectionModel::ProgramSelection program(listBox);
  listBox->clear();
  if (list == nullptr) return;
  if (ScanListCountIsDamaged(*list)) list->Count = 0;
  QStringList items;
  items.reserve(list->Count);
  for (int16_t index = 0; index < list->Count; ++index)
    items.append(QString::fromUtf8(ScanItemText(list->Elements[index])));
  listBox->addItems(items);
}

void CopyEditToField(const QLineEdit* edit, char* field, std::size_t fieldSize) {
  const QString text = edit->text().left(kEditTextLimit);
  if (text != FieldString(field, fieldSize)) CopyTextToField(field, fieldSize, View(text.toUtf8()));
}

QString FieldString(const char* field, std::size_t fieldSize) {
  const std::string_view text = FieldText(field, fieldSize);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void ShowNotice(QLabel* label, const QString& text) {
  label->setText(text);
  label->setAccessibleName(text);
  label->setVisible(!text.isEmpty());
}

}  // namespace lumarkin::config
