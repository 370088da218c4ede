/*
 * Implements the widget-free helpers that settings_logic.h declares. Fixed record fields are
 * filled and read as UTF-8 without splitting a character, and list elements become list box items.
 * The access log is read through the options library, cut to its newest lines, then joined for the
 * view or for saving. Other helpers check a phrase's brackets, find duplicate list entries as the
 * filter compares them, convert international host names with libidn2, time the wait after wrong
 * passwords, keep the window on screen and hash the stored options file.
 */
#include "config/settings_logic.h"

#include <idn2.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <cstring>
#include <numeric>

#include "format/host_entry.h"
#include "platform/kernel.h"

namespace lumarkin::config {

std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // Example: "aé" is the bytes 61 C3 A9; with maxBytes 2, text[2] is A9, a continuation byte, so
  // cut steps back to 1 and only "a" is kept.
  std::size_t cut = maxBytes;
  // A continuation byte at the cut means the character before it would be
  // split: step back to that character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void CopyTextToField(char* field, std::size_t fieldSize, std::string_view text) {
  if (fieldSize == 0) return;
  // One byte is held back for the NUL.
  std::size_t length = Utf8PrefixLength(text, fieldSize - 1);
  std::memcpy(field, text.data(), length);
  // Zeroing the terminator and every byte after it means no bytes of a longer earlier text stay
  // behind in the field.
  std::memset(field + length, 0, fieldSize - length);
}

std::string_view FieldText(const char* field, std::size_t fieldSize) {
  const void* nul = std::memchr(field, 0, fieldSize);
  // A field with no NUL is read in full, so an unterminated field is still read within its bounds.
  std::size_t length = nul ? static_cast<const char*>(nul) - field : fieldSize;
  return {field, length};
}

QByteArray ScanItemText(const ScanElement& element) {
  std::string_view text = FieldText(element.Text, sizeof element.Text);
  QByteArray item = QByteArray::number(static_cast<unsigned>(element.Level));
  item.append(' ');
  item.append(text.data(), static_cast<qsizetype>(text.size()));
  return item;
}

ScanElement MakeScanElement(std::uint16_t level, std::string_view text) {
  ScanElement element;
  // Zeroing the whole element first means two elements with the same level and text are equal byte
  // for byte.
  std::memset(&element, 0, sizeof element);
  element.Level = level;
  CopyTextToField(element.Text, sizeof element.Text, text);
  return element;
}

bool ScanListCountIsDamaged(const ScanList& list) {
  // The cast makes a Count of -1 read as 65535, so it counts as damaged too.
  return static_cast<std::uint16_t>(list.Count) >= 64;
}

LogLines ReadLogLines(int capacity) {
  LogLines result;
  char buffer[256];
  for (int16_t more = VARNOSK_ReadFirstLogLine(buffer); more != 0;
       more = VARNOSK_ReadNextLogLine(buffer)) {
    // Forcing the last byte to NUL keeps a line that fills the buffer terminated before QByteArray
    // looks for its end.
    buffer[sizeof buffer - 1] = '\0';
    result.lines.append(QByteArray(buffer));
  }
  // A negative capacity keeps every line. Example: 100005 lines with capacity 100000 give mid(5),
  // which drops the five oldest lines and sets overflowed.
  if (capacity >= 0 && result.lines.size() > capacity) {
    result.lines = result.lines.mid(result.lines.size() - capacity);
    result.overflowed = true;
  }
  return result;
}

QString LogViewText(const QList<QByteArray>& lines) {
  qsizetype total = 0;
  // The count includes one byte per separator, so the reserve covers the joined text.
  for (const QByteArray& line : lines) total += line.size() + 1;
  QByteArray joined;
  joined.reserve(total);
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.append('\n');
    joined.append(lines[i]);
  }
  return QString::fromUtf8(joined);
}

QByteArray LogFileContents(const QList<QByteArray>& lines) {
  qsizetype total = 0;
  for (const QByteArray& line : lines) total += line.size() + 2;
  QByteArray contents;
  contents.reserve(total);
  for (const QByteArray& line : lines) {
    contents.append(line);
    contents.append("\r\n", 2);
  }
  return contents;
}

QList<qsizetype> LongestLines(const QList<QByteArray>& lines, qsizetype count) {
  QList<qsizetype> indices(lines.size());
  std::iota(indices.begin(), indices.end(), qsizetype{0});
  count = std::min(count, indices.size());
  auto longer = [&lines](qsizetype a, qsizetype b) { return lines[a].size() > lines[b].size(); };
  // Only the first count positions are sorted. Example: sizes 3, 9, 5 with count 2 give the
  // indices 1, then 2.
  std::partial_sort(indices.begin(), indices.begin() + count, indices.end(), longer);
  indices.resize(count);
  return indices;
}

BracketProblem FindBracketProblem(std::string_view phrase) {
  // One flag is enough because groups never nest, and the first misplaced bracket decides.
  // Example: "[a]]" gives kNotOpened at its second ']'.
  bool open = false;
  for (char c : phrase) {
    if (c == '[') {
      if (open) return BracketProblem::kNested;
      open = true;
    } else if (c == ']') {
      if (!open) return BracketProblem::kNotOpened;
      open = false;
    }
  }
  return open ? BracketProblem::kNotClosed : BracketProblem::kNone;
}

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool SameEntry(std::string_view a, std::string_view b) {
  a = TrimBlanks(a);
  b = TrimBlanks(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; bytes of 0x80 and above must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

int FindListedEntry(const ScanList& list, std::string_view text, int except) {
  // A damaged count finds nothing, so no element is read past the list's elements.
  if (ScanListCountIsDamaged(list)) return -1;
  for (int index = 0; index < list.Count; ++index) {
    const ScanElement& element = list.Elements[index];
    if (index != except && SameEntry(FieldText(element.Text, sizeof element.Text), text))
      return index;
  }
  return -1;
}

HostEntryReading ReadHostEntry(std::string_view typed) {
  HostEntryReading reading;
  char name[filter::kHostEntrySize];
  const std::size_t length =
      filter::NormaliseHostEntry(typed.data(), typed.size(), name, sizeof name);
  reading.name = QByteArray(name, static_cast<qsizetype>(length));
  // Names on the wire are ASCII: an international one would never match as
  // typed. An address has no bytes beyond ASCII, so only names get here.
  if (std::any_of(reading.name.cbegin(), reading.name.cend(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    char* converted = nullptr;
    const int status = idn2_to_ascii_8z(reading.name.constData(), &converted,
                                        IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // A failed conversion, or an ASCII form too long for a host entry field, leaves the name
    // empty, and the caller reads that as an unusable entry.
    reading.name = status == IDN2_OK && converted != nullptr && std::strlen(converted) < sizeof name
                       ? QByteArray(converted)
                       : QByteArray();
    idn2_free(converted);
    if (reading.name.isEmpty()) return reading;
  }
  QByteArray plain = QByteArray(typed.data(), static_cast<qsizetype>(typed.size())).trimmed();
  // The typed text is trimmed of all whitespace and lower-cased before the comparison. Example: "
  // Example.COM " does not differ, while a typed scheme or path does.
  reading.differs = length > 0 && plain.toLower() != reading.name;
  return reading;
}

int AccessWaitMilliseconds(int failures) {
  constexpr int kFirst = 1000;
  constexpr int kLongest = 30000;
  if (failures <= 0) return 0;
  int wait = kFirst;
  // The loop stops once the wait reaches 30 s, so it cannot overflow. Example: three failures give
  // 4000 ms, and six give 32000, which min cuts to 30000.
  for (int i = 1; i < failures && wait < kLongest; ++i) wait *= 2;
  return std::min(wait, kLongest);
}

QPoint PlaceOnScreen(const QRect& wanted, const QRect& available) {
  if (available.contains(wanted)) return wanted.topLeft();
  // The left and top edges win, so that a window larger than the screen
  // keeps its title bar on it.
  const int left =
      std::max(available.left(), std::min(wanted.left(), available.right() - wanted.width() + 1));
  const int top =
      std::max(available.top(), std::min(wanted.top(), available.bottom() - wanted.height() + 1));
  return {left, top};
}

QByteArray StoredOptionsFingerprint() {
  const QString path = QString::fromStdString(platform::WindowsFile("VARNOSK.DAT"));
  // Anything but a file under that name (a folder in the way) holds no
  // options, just as no file does.
  if (!QFileInfo(path).isFile()) return "none";
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "unreadable";
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return "unreadable";
  return hash.result();
}

}  // namespace lumarkin::config
