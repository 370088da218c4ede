// HTTP/1.1 message heads (RFC 9112): finding a head's end in a byte stream,
// reading it into a request or status line and fields, and the fields'
// meaning for framing. The gateway writes every head it forwards anew from
// what it read (CRLF line ends, one space after each colon), so that the
// client's and the server's readings of a head can never differ from its
// own: a field it cannot read exactly is a malformed head, never guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarkin::gateway {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeadFields = 256;

struct HeaderField {
  std::string_view name;
  std::string_view value;  // without blanks at either end
};

struct Head {
  // Request line, or status line: views into the text given to ParseHead.
  std::string_view method;
  std::string_view target;
  int status = 0;
  std::string_view reason;
  int minorVersion = 1;  // HTTP/1.<minor>
  std::vector<HeaderField> fields;

  // The first field of that name (case-insensitive), if any.
  std::optional<std::string_view> Field(std::string_view name) const;
  // Whether any field of that name lists `token` (comma-separated,
  // case-insensitive).
  bool ListsToken(std::string_view name, std::string_view token) const;
};

// Where the head that starts `data` ends (just past its empty line), or 0
// while it is not whole. `scanned` carries how far an earlier call looked,
// so that a head arriving in pieces is searched once.
std::size_t FindHeadEnd(const std::uint8_t* data, std::size_t size, std::size_t& scanned);

// Reads a whole head (as FindHeadEnd delimited it). False when it is
// malformed: a bad start line, a version other than HTTP/1.0 or 1.1, a
// field line folded or without a colon, a name that is no token, a value
// with a control byte, more than kMaxHeadFields fields.
bool ParseRequestHead(std::string_view text, Head& head);
bool ParseResponseHead(std::string_view text, Head& head);

// How a message's body is framed.
enum class Framing { kNone, kLength, kChunked, kUntilClose };
struct BodyFraming {
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;
};
// A request's body: chunked when Transfer-Encoding ends in chunked, else a
// Content-Length, else none. Nothing when the framing is unreadable
// (Transfer-Encoding other than chunked, Content-Lengths that disagree or
// are no number).
std::optional<BodyFraming> RequestFraming(const Head& head);
// A response's body, given the request's method.
std::optional<BodyFraming> ResponseFraming(const Head& head, std::string_view requestMethod);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace lumarkin::gateway
