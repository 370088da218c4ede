// The configuration program's widget helpers, shared by the window and its
// pages: what a form description cannot say by itself, the edits' typing
// limits, the list boxes' selection and items, and a record field edited
// through an edit.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <string_view>

#include "options/varnosk.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QWidget;

namespace lumarkin::config {

// The program takes at most this many characters of an edit's text.
inline constexpr qsizetype kEditTextLimit = 255;

std::string_view View(const QByteArray& bytes);
// An edit's text as the program takes it, in UTF-8.
QByteArray EditBytes(const QLineEdit* edit);

// What a form description cannot say by itself, for `root` and every widget
// in it: the fonts' pixel heights (the property fontPixelSize), the hints as
// the controls' accessible descriptions, the list items' height (the
// property itemHeight) and a selection that stays as visible while its list
// does not have the focus, and the '#' mask of the password fields.
void ApplyFormProperties(QWidget* root);

// Lets the controls of `root` grow with it, as the form descriptions say
// by the property "anchors" of each control that does: a list of the edges
// of its parent ("left", "top", "right", "bottom") whose distance it keeps,
// or "hcenter" to stay centred across. A control anchored left and right
// grows in width, one anchored right only moves; the same for top and
// bottom. Without the property a control keeps its place and size. The
// distances are those of the form description, taken now, so this is
// called before the window is first resized; a parent smaller than its
// designed size keeps its controls as designed.
void AnchorControls(QWidget* root);

// Limits what the supervisor types or pastes into `edit` to `limit`
// characters, or UTF-8 bytes, not what the program puts in (see
// SetListEditText).
enum class InputUnit { kCharacters, kUtf8Bytes };
void LimitInput(QLineEdit* edit, qsizetype limit, InputUnit unit);
// Moves a list edit's typing limit from the form description's maxLength
// into such a limit, so that it holds for typing and pasting only.
void LimitTypingOnly(QLineEdit* edit);
// Puts a text into a list edit whole, whatever its typing limit.
void SetListEditText(QLineEdit* edit, const QString& text);

// Gives a list box the selection model by which what looks selected is
// selected (see widgets.cpp).
void UseListSelectionModel(QListWidget* listBox);
// The row of the selected item; -1 when none is selected.
int SelectedIndex(const QListWidget* listBox);
// Empties the selection, as only the program may.
void ClearSelection(QListWidget* listBox);
// Shows the entries of `list` (none when it is null) in `listBox`.
void FillList(QListWidget* listBox, ScanList* list);

// Copies an edit's text into a record field. A field whose bytes are not
// valid UTF-8 is shown with replacement characters; writing that shown text
// back would damage it, so a text that still reads as the field leaves the
// field's bytes alone.
void CopyEditToField(const QLineEdit* edit, char* field, std::size_t fieldSize);
// A field's text as an edit or a label shows it.
QString FieldString(const char* field, std::size_t fieldSize);

// A line that is shown only while it has something to say.
void ShowNotice(QLabel* label, const QString& text);

}  // namespace lumarkin::config
