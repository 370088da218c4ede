// Which HTTP bodies the filter reads as text, and may mask, and which it
// passes as they came: one rule for the sockets module and the TLS gateway.
// A filter never changes a file a program downloads: a changed byte in an
// archive, an image or a package breaks it (or its digest), and masking
// text stored inside one masks nothing anyone reads.
//
// The rule, from the response's Content-Type and Content-Disposition:
//  - Content-Disposition "attachment" (a download, whatever its type):
//    never changed.
//  - No Content-Type (or an empty one): text, as the filter always read it.
//  - text/*: text.
//  - application/ in its textual forms: json, javascript, ecmascript,
//    x-javascript, xml, xhtml+xml, rss+xml, atom+xml, x-www-form-urlencoded,
//    and any structured syntax with a "+json" or "+xml" suffix: text.
//  - Everything else (image/, audio/, video/, font/, model/, multipart/,
//    application/octet-stream, zip, gzip, x-tar, pdf, wasm, java-archive,
//    x-debian-package, x-iso9660-image, x-msdownload, any other
//    application/ type, a type of no known form): never changed.
// A field value that lists several types (fields joined with commas) is
// text only when every one of them is. Case, parameters (";
// charset=...") and blanks around do not count.
//
// Freestanding (the sockets module includes it): no allocation, no C++
// library at link time. Callers pass a field's value as pointer and length
// (nullptr for a field the response does not have).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarkin::filter {

enum class ContentKind : std::uint8_t {
  kText,    // read for phrases, and masked
  kBinary,  // binary data or a download: passed exactly as it came
};

namespace content_kind_detail {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether text[0..length) is `word`, without regard to case.
constexpr bool Is(const char* text, std::size_t length, const char* word) {
  std::size_t i = 0;
  for (; i < length; ++i) {
    if (word[i] == '\0' || Lower(text[i]) != word[i]) return false;
  }
  return word[i] == '\0';
}

constexpr bool EndsWith(const char* text, std::size_t length, const char* word) {
  std::size_t wordLength = 0;
  while (word[wordLength] != '\0') ++wordLength;
  return length >= wordLength && Is(text + length - wordLength, wordLength, word);
}

// The first token of text[0..length): up to ';' (or the end), trimmed.
constexpr std::size_t Token(const char* text, std::size_t length, std::size_t* start) {
  std::size_t end = 0;
  while (end < length && text[end] != ';') ++end;
  std::size_t begin = 0;
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  *start = begin;
  return end - begin;
}

// One media type, "type/subtype" with or without parameters.
constexpr bool IsTextualOne(const char* text, std::size_t length) {
  std::size_t start = 0;
  length = Token(text, length, &start);
  text += start;
  if (length == 0) return true;  // as if there were none
  std::size_t slash = 0;
  while (slash < length && text[slash] != '/') ++slash;
  if (slash == 0 || slash + 1 >= length) return false;
  const char* subtype = text + slash + 1;
  std::size_t subtypeLength = length - slash - 1;
  if (Is(text, slash, "text")) return true;
  if (!Is(text, slash, "application")) return false;
  constexpr const char* kTextual[] = {
      "json",      "javascript", "ecmascript", "x-javascript",          "xml",
      "xhtml+xml", "rss+xml",    "atom+xml",   "x-www-form-urlencoded",
  };
  for (const char* name : kTextual) {
    if (Is(subtype, subtypeLength, name)) return true;
  }
  return EndsWith(subtype, subtypeLength, "+json") || EndsWith(subtype, subtypeLength, "+xml");
}

}  // namespace content_kind_detail

// Whether a Content-Type value names text. nullptr or an empty value: the
// response has none, and it counts as text.
constexpr bool IsTextualContentType(const char* value, std::size_t length) {
  if (value == nullptr) return true;
  // Several types joined by commas (outside quoted parameter values): each.
  std::size_t from = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length) {
      if (value[i] == '"') quoted = !quoted;
      if (value[i] == '\\' && quoted && i + 1 < length) ++i;
      if (quoted || value[i] != ',') continue;
    }
    if (!content_kind_detail::IsTextualOne(value + from, i - from)) return false;
    from = i + 1;
  }
  return true;
}

// Whether a Content-Disposition value makes the body a download.
constexpr bool IsAttachment(const char* value, std::size_t length) {
  if (value == nullptr) return false;
  std::size_t start = 0;
  std::size_t tokenLength = content_kind_detail::Token(value, length, &start);
  return content_kind_detail::Is(value + start, tokenLength, "attachment");
}

// The rule above for one response (nullptr for a field it does not have).
constexpr ContentKind KindOfContent(const char* contentType, std::size_t contentTypeLength,
                                    const char* disposition, std::size_t dispositionLength) {
  if (IsAttachment(disposition, dispositionLength)) return ContentKind::kBinary;
  return IsTextualContentType(contentType, contentTypeLength) ? ContentKind::kText
                                                              : ContentKind::kBinary;
}

}  // namespace lumarkin::filter
