#include "config/settings_logic.h"

#include <QString>
#include <cstring>

namespace lumarkin::config {

std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t cut = maxBytes;
  // A continuation byte at the cut means the character before it would be
  // split: step back to that character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void CopyTextToField(char* field, std::size_t fieldSize, std::string_view text) {
  if (fieldSize == 0) return;
  std::size_t length = Utf8PrefixLength(text, fieldSize - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, fieldSize - length);
}

std::string_view FieldText(const char* field, std::size_t fieldSize) {
  const void* nul = std::memchr(field, 0, fieldSize);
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
  std::memset(&element, 0, sizeof element);
  element.Level = level;
  CopyTextToField(element.Text, sizeof element.Text, text);
  return element;
}

bool ScanListCountIsDamaged(const ScanList& list) {
  return static_cast<std::uint16_t>(list.Count) >= 64;
}

LogLines ReadLogLines(int capacity) {
  LogLines result;
  char buffer[256];
  for (int16_t more = VARNOSK_ReadFirstLogLine(buffer); more != 0;
       more = VARNOSK_ReadNextLogLine(buffer)) {
    if (result.lines.size() >= capacity) {
      // The reading is left where it stopped; the next one starts afresh.
      result.overflowed = true;
      break;
    }
    buffer[sizeof buffer - 1] = '\0';
    result.lines.append(QByteArray(buffer));
  }
  return result;
}

QString LogViewText(const QList<QByteArray>& lines) {
  qsizetype total = 0;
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

}  // namespace lumarkin::config
