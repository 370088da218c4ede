// Widget-free rules of the configuration program: how record fields, list
// elements and log lines become texts and back, what is worth telling about
// a new list entry, how long a wrong password waits, where the window goes
// on a screen, and how a save knows that the stored options changed. The
// window and its tests link the same code.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QRect>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options/varnosk.h"

namespace lumarkin::config {

// The longest prefix of `text` that fits in `maxBytes` bytes without
// splitting a UTF-8 character.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes);

// Copies the UTF-8 prefix of `text` that fits into a field of `fieldSize`
// bytes, NUL-terminates it and zeroes the rest of the field.
void CopyTextToField(char* field, std::size_t fieldSize, std::string_view text);

// The text of a fixed field up to its first NUL, never reading past the field.
std::string_view FieldText(const char* field, std::size_t fieldSize);

// A list box item: the element's level as an unsigned decimal number, one
// space, and its text up to the NUL ("2 alt.irc").
QByteArray ScanItemText(const ScanElement& element);

// The entry being edited on a list page: the level and the edit's text, cut
// to the element's 127 bytes, the rest of the element zero.
ScanElement MakeScanElement(std::uint16_t level, std::string_view text);

// A list whose Count reads 64 or more (as an unsigned number) is damaged;
// it is shown, and kept, empty.
bool ScanListCountIsDamaged(const ScanList& list);

// The access-log view holds at most this many lines: of a longer log it
// shows the newest, which are the ones looked for.
inline constexpr int kLogViewCapacity = 100000;

// The lines of the log as the view shows them, raw bytes kept for saving.
struct LogLines {
  QList<QByteArray> lines;
  bool overflowed = false;  // older lines beyond kLogViewCapacity were left out
};

// Reads the log through the options library, first line to last, keeping
// the newest `capacity` lines.
LogLines ReadLogLines(int capacity = kLogViewCapacity);

// The text the view shows: the lines decoded as UTF-8 (bytes that are not
// valid UTF-8 shown as replacement characters), joined by line breaks.
QString LogViewText(const QList<QByteArray>& lines);

// The saved copy of the view: every line followed by CR LF.
QByteArray LogFileContents(const QList<QByteArray>& lines);

// The indices of the (at most) `count` longest lines, longest first: the
// view measures these at once, so that it can be scrolled sideways as far as
// the widest line before that line has been scrolled into sight.
QList<qsizetype> LongestLines(const QList<QByteArray>& lines, qsizetype count);

// How the brackets of a phrase fail to pair up. The filter reads a phrase as
// "[...]" groups one after another and reads what does not pair up
// leniently (see phrase/matcher.h), which may not be what was meant.
enum class BracketProblem {
  kNone,
  kNotClosed,  // a '[' without its ']'
  kNotOpened,  // a ']' without its '['
  kNested,     // a '[' inside a group: groups do not nest
};
BracketProblem FindBracketProblem(std::string_view phrase);

// What the filter makes of a host entry (format/host_entry.h), for telling
// the supervisor and for storing: the name it uses, an international name
// in its ASCII form ("bücher.de" is "xn--bcher-kva.de", as the subscribed
// lists' names, engine/lists/lines.cpp), empty when it cannot use the entry
// at all; and whether that name is more than the typed text in lower case
// without blanks at its ends (a scheme, a path, a port, a "*." or a
// trailing dot taken off, an international name converted).
struct HostEntryReading {
  QByteArray name;
  bool differs = false;
};
HostEntryReading ReadHostEntry(std::string_view typed);

// The index of the first element of `list`, other than `except`, whose text
// is `text` as the filter compares entries: ASCII letters without regard to
// case, blanks at either end left out; -1 when there is none.
int FindListedEntry(const ScanList& list, std::string_view text, int except = -1);

// How long Request Access rests after the `failures`-th wrong password in a
// row: 1 s, doubling with each further one, at most 30 s.
int AccessWaitMilliseconds(int failures);

// Where the window's frame goes: at `wanted` when it lies wholly within
// `available` there, else moved as little as needed to lie within it; a
// window larger than `available` keeps its top left corner on the screen,
// so that its title bar can be taken hold of.
QPoint PlaceOnScreen(const QRect& wanted, const QRect& available);

// A fingerprint of the stored options as they are on disk now: equal
// fingerprints mean that nobody saved in between.
QByteArray StoredOptionsFingerprint();

}  // namespace lumarkin::config
