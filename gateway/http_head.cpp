/*
 * Parses HTTP/1.0 and 1.1 heads held in one string_view and works out how the body after each is
 * delimited. FindHeadEnd finds the empty line that ends a head. ParseRequestHead or
 * ParseResponseHead then read the start line and pass the rest to ParseFields, which fills
 * Head::fields. RequestFraming and ResponseFraming combine TransferCoding and ContentLength into a
 * BodyFraming. Every Head member is a view into the parsed text, so that text must outlive the
 * Head.
 */
#include "gateway/http_head.h"

#include <cstring>

namespace lumarkin::gateway {
namespace {

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the string's own terminating NUL, so c != 0 keeps byte 0 out of the token
  // set.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits off the next line (without its LF, or CRLF).
bool NextLine(std::string_view& text, std::string_view& line) {
  std::size_t end = text.find('\n');
  // A last line with no LF is not a line: callers then fail the whole head.
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool ParseVersion(std::string_view text, int& minor) {
  if (text == "HTTP/1.1") {
    minor = 1;
  } else if (text == "HTTP/1.0") {
    minor = 0;
  } else {
    return false;
  }
  return true;
}

bool ParseFields(std::string_view text, Head& head) {
  std::string_view line;
  while (NextLine(text, line)) {
    // The empty line must be the very end of the text: "A: 1\r\n\r\nX" fails because bytes follow
    // it.
    if (line.empty()) return text.empty();
    // Checked before adding, so at most kMaxHeadFields fields are kept and one more field line
    // fails.
    if (head.fields.size() == kMaxHeadFields) return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    // A blank before the colon, or a line folded onto the one before,
    // is read differently by different servers: refused (RFC 9112, 5.1
    // and 5.2).
    if (!IsToken(name)) return false;
    std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      auto byte = static_cast<unsigned char>(c);
      // Tab is the only control byte let through, so a CR left mid-line fails the head.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    head.fields.push_back({name, value});
  }
  // The text ran out before the empty line.
  return false;
}

bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  // At most 18 digits keeps the value below 10^18, so value * 10 + digit cannot overflow. Empty
  // fails, so "5," gives nullopt from ContentLength.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// The Content-Length of a head: every field, and every value of a list,
// must give the same number.
std::optional<std::optional<std::uint64_t>> ContentLength(const Head& head) {
  // An empty outer optional means an unreadable or disagreeing length. An empty inner one means no
  // Content-Length field. Fields "5, 5" and "5" give 5; "5, 6" gives nothing.
  std::optional<std::uint64_t> length;
  for (const HeaderField& field : head.fields) {
    if (!EqualsIgnoringCase(field.name, "Content-Length")) continue;
    std::string_view rest = field.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::uint64_t value = 0;
      if (!ParseDecimal(Trim(rest.substr(0, comma)), value)) return std::nullopt;
      if (length.has_value() && *length != value) return std::nullopt;
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

// Transfer-Encoding: absent, exactly "chunked" (as the last coding and the
// only one the gateway reads), or unreadable.
enum class Coding { kAbsent, kChunked, kOther };
Coding TransferCoding(const Head& head) {
  bool present = false;
  std::string_view last;
  for (const HeaderField& field : head.fields) {
    if (!EqualsIgnoringCase(field.name, "Transfer-Encoding")) continue;
    // A second Transfer-Encoding field makes the result kOther, whatever the values say.
    if (present) return Coding::kOther;
    present = true;
    last = field.value;
  }
  if (!present) return Coding::kAbsent;
  // The whole trimmed value is compared, so a list such as "gzip, chunked" is kOther.
  return EqualsIgnoringCase(Trim(last), "chunked") ? Coding::kChunked : Coding::kOther;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A-Z are folded (+32); every other byte must match exactly.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Head::Field(std::string_view name) const {
  for (const HeaderField& field : fields) {
    // The first field of that name wins, and later duplicates are not looked at.
    if (EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

bool Head::ListsToken(std::string_view name, std::string_view token) const {
  for (const HeaderField& field : fields) {
    if (!EqualsIgnoringCase(field.name, name)) continue;
    std::string_view rest = field.value;
    while (true) {
      std::size_t comma = rest.find(',');
      // An empty list element compares as "", so "a,,b" never matches a non-empty token.
      if (EqualsIgnoringCase(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::size_t FindHeadEnd(const std::uint8_t* data, std::size_t size, std::size_t& scanned) {
  // The head ends with an empty line: LF, then CR LF or LF.
  std::size_t at = scanned > 2 ? scanned - 2 : 0;
  while (at < size) {
    const void* found = std::memchr(data + at, '\n', size - at);
    if (found == nullptr) break;
    std::size_t newline = static_cast<const std::uint8_t*>(found) - data;
    // The result is the index just past the terminator. For "GET / HTTP/1.1\n\n" the LF is at 14,
    // so it returns 16.
    if (newline + 1 < size && data[newline + 1] == '\n') return newline + 2;
    if (newline + 2 < size && data[newline + 1] == '\r' && data[newline + 2] == '\n') {
      return newline + 3;
    }
    at = newline + 1;
  }
  // Only a search that found nothing moves scanned forward.
  scanned = size;
  return 0;
}

bool ParseRequestHead(std::string_view text, Head& head) {
  // Resetting first means no method, status or field from an earlier parse survives a failure.
  head = Head();
  std::string_view line;
  if (!NextLine(text, line)) return false;
  // method SP target SP version, single spaces.
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  head.method = line.substr(0, first);
  head.target = line.substr(first + 1, second - first - 1);
  if (!IsToken(head.method) || head.target.empty()) return false;
  for (char c : head.target) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  // The version is everything after the second space, so a third space fails the line.
  if (!ParseVersion(line.substr(second + 1), head.minorVersion)) return false;
  return ParseFields(text, head);
}

bool ParseResponseHead(std::string_view text, Head& head) {
  head = Head();
  std::string_view line;
  if (!NextLine(text, line)) return false;
  // version SP 3DIGIT SP reason (the reason may be empty, its space too).
  if (line.size() < 12 || line[8] != ' ') return false;
  if (!ParseVersion(line.substr(0, 8), head.minorVersion)) return false;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  // For example, "404" gives 4*100 + 0*10 + 4 = 404. Values 000-099 are refused next.
  head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (head.status < 100) return false;
  if (line.size() > 12) {
    if (line[12] != ' ') return false;
    head.reason = line.substr(13);
    for (char c : head.reason) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
  }
  return ParseFields(text, head);
}

std::optional<BodyFraming> RequestFraming(const Head& head) {
  Coding coding = TransferCoding(head);
  // An unreadable Transfer-Encoding fails before any Content-Length is read.
  if (coding == Coding::kOther) return std::nullopt;
  auto length = ContentLength(head);
  if (!length.has_value()) return std::nullopt;
  // Chunked wins over a Content-Length, but only once the lengths have agreed.
  if (coding == Coding::kChunked) return BodyFraming{Framing::kChunked, 0};
  // A length of 0, or no length at all, means no body.
  if (length->has_value() && **length > 0) return BodyFraming{Framing::kLength, **length};
  return BodyFraming{Framing::kNone, 0};
}

std::optional<BodyFraming> ResponseFraming(const Head& head, std::string_view requestMethod) {
  // Statuses 1xx, 204 and 304, and answers to HEAD, have no body whatever their fields say.
  if (head.status < 200 || head.status == 204 || head.status == 304 ||
      EqualsIgnoringCase(requestMethod, "HEAD")) {
    return BodyFraming{Framing::kNone, 0};
  }
  Coding coding = TransferCoding(head);
  auto length = ContentLength(head);
  // Chunked is chosen before the lengths are checked, so disagreeing Content-Lengths do not matter
  // here.
  if (coding == Coding::kChunked) return BodyFraming{Framing::kChunked, 0};
  // A coding the gateway cannot read, or lengths that disagree: the body
  // has no length anyone could agree on.
  if (coding == Coding::kOther || !length.has_value()) return std::nullopt;
  if (length->has_value()) {
    if (**length == 0) return BodyFraming{Framing::kNone, 0};
    return BodyFraming{Framing::kLength, **length};
  }
  // With no coding and no length, the body runs until the server closes.
  return BodyFraming{Framing::kUntilClose, 0};
}

}  // namespace lumarkin::gateway
