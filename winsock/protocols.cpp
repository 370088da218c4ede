#include "winsock/protocols.h"

#include <cstring>

#include "format/content_kind.h"

namespace lumarkin::winsock {
namespace {

enum HttpPhase : std::uint8_t {
  kRequestLine = 0,
  kHeaders = 1,
  kBody = 2,
  kNoLongerHttp = 3,
};

enum NntpPhase : std::uint8_t {
  kCommands = 0,
  kArticleHeaders = 1,
  kArticleBody = 2,
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// True when data[0..length) begins with `word`, without regard to case.
bool StartsWithNoCase(const std::uint8_t* data, std::size_t length, const char* word) {
  std::size_t wordLength = std::strlen(word);
  if (length < wordLength) return false;
  for (std::size_t i = 0; i < wordLength; ++i) {
    if (Upper(static_cast<char>(data[i])) != Upper(word[i])) return false;
  }
  return true;
}

bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }

// The line [start, end) without its CR, trimmed of blanks at both ends.
Span Trimmed(const std::uint8_t* data, std::size_t start, std::size_t end) {
  if (end > start && data[end - 1] == '\r') --end;
  while (start < end && IsBlank(data[start])) ++start;
  while (end > start && IsBlank(data[end - 1])) --end;
  return {start, end - start};
}

// A header line "Name: value": the name and value spans, false when the line
// has no colon or the name is empty or holds a blank.
bool SplitHeader(const std::uint8_t* data, std::size_t start, std::size_t end, Span* name,
                 Span* value) {
  std::size_t colon = start;
  while (colon < end && data[colon] != ':') {
    if (IsBlank(data[colon])) return false;
    ++colon;
  }
  if (colon == end || colon == start) return false;
  *name = {start, colon - start};
  *value = Trimmed(data, colon + 1, end);
  return true;
}

bool NameIs(const std::uint8_t* data, Span name, const char* expected) {
  return name.length == std::strlen(expected) &&
         StartsWithNoCase(data + name.offset, name.length, expected);
}

// Whether a header value holds `token` (without regard to case).
bool ValueHolds(const std::uint8_t* data, Span value, const char* token) {
  std::size_t tokenLength = std::strlen(token);
  for (std::size_t i = 0; i + tokenLength <= value.length; ++i) {
    if (StartsWithNoCase(data + value.offset + i, value.length - i, token)) return true;
  }
  return false;
}

// The host of a request target in absolute form ("http://host:port/...")
// or authority form ("host:port", as CONNECT has it).
bool TargetHost(const std::uint8_t* data, Span target, bool authorityForm, Span* host) {
  std::size_t start = target.offset;
  std::size_t end = target.offset + target.length;
  if (!authorityForm) {
    std::size_t i = start;
    while (i + 2 < end && data[i] != ':' && data[i] != '/') ++i;
    if (i + 2 >= end || data[i] != ':' || data[i + 1] != '/' || data[i + 2] != '/') return false;
    start = i + 3;
  }
  std::size_t stop = start;
  if (stop < end && data[stop] == '[') {
    while (stop < end && data[stop] != ']') ++stop;
    if (stop < end) ++stop;
  } else {
    while (stop < end && data[stop] != ':' && data[stop] != '/' && data[stop] != '?' &&
           data[stop] != '#') {
      ++stop;
    }
  }
  // A user's name and password before the host are not the host.
  for (std::size_t i = start; i < stop; ++i) {
    if (data[i] == '@') return false;
  }
  if (stop == start) return false;
  *host = {start, stop - start};
  return true;
}

// The host part of a Host header's value: without its port.
Span HostWithoutPort(const std::uint8_t* data, Span value) {
  std::size_t end = value.offset + value.length;
  if (value.length > 0 && data[value.offset] == '[') {
    std::size_t close = value.offset;
    while (close < end && data[close] != ']') ++close;
    return {value.offset, close < end ? close + 1 - value.offset : value.length};
  }
  std::size_t colon = value.offset;
  while (colon < end && data[colon] != ':') ++colon;
  return {value.offset, colon - value.offset};
}

void ReadRequestLine(HttpState& state, const std::uint8_t* data, std::size_t start, std::size_t end,
                     HttpListener& listener) {
  Span line = Trimmed(data, start, end);
  if (line.length == 0) return;  // blank lines between requests are allowed
  std::size_t method = line.offset;
  std::size_t lineEnd = line.offset + line.length;
  std::size_t space = method;
  while (space < lineEnd && data[space] != ' ') ++space;
  std::size_t targetStart = space + 1;
  std::size_t targetEnd = targetStart;
  while (targetEnd < lineEnd && data[targetEnd] != ' ') ++targetEnd;
  state.phase = kHeaders;
  if (targetStart >= lineEnd) return;
  Span target{targetStart, targetEnd - targetStart};
  bool connect = space - method == 7 && StartsWithNoCase(data + method, 7, "CONNECT");
  if (connect) state.leaves = 1;
  if (connect) state.method = 2;
  if (space - method == 4 && StartsWithNoCase(data + method, 4, "HEAD")) state.method = 1;
  Span host;
  bool absolute = TargetHost(data, target, connect, &host);
  if (absolute) {
    state.hostNamed = 1;
    listener.Host(data + host.offset, host.length);
  }
  if (connect) return;
  std::size_t pathStart = target.offset;
  if (absolute) {
    pathStart = host.offset + host.length;
    while (pathStart < targetEnd && data[pathStart] != '/' && data[pathStart] != '?') ++pathStart;
  } else if (data[pathStart] != '/') {
    return;
  }
  std::size_t pathEnd = pathStart;
  while (pathEnd < targetEnd && data[pathEnd] != '?' && data[pathEnd] != '#') ++pathEnd;
  static constexpr std::uint8_t kRoot[] = {'/'};
  if (pathEnd == pathStart) {
    listener.Path(kRoot, 1);
  } else {
    listener.Path(data + pathStart, pathEnd - pathStart);
  }
}

// A request's head has ended: one more request for the response reader.
void FinishRequestHead(HttpState& state) {
  std::uint32_t bit = 1u << (state.requests % 32);
  auto mark = [bit](std::uint32_t set, bool on) { return on ? set | bit : set & ~bit; };
  state.headRequests = mark(state.headRequests, state.method == 1);
  state.connectRequests = mark(state.connectRequests, state.method == 2);
  state.webSocketRequests = mark(state.webSocketRequests, state.webSocket != 0);
  ++state.requests;
  if (state.heads < 255) ++state.heads;
  if (state.leaves != 0 || state.chunked != 0) {
    state.phase = kNoLongerHttp;
  } else {
    state.phase = state.bodyLeft > 0 ? kBody : kRequestLine;
  }
}

// `whole`: the line lies in the buffer as it came (its Accept-Encoding may
// be rewritten in place).
void ReadHeaderLine(HttpState& state, const std::uint8_t* data, std::size_t start, std::size_t end,
                    bool whole, HttpListener& listener) {
  std::size_t content = end;
  if (content > start && data[content - 1] == '\r') --content;
  if (content == start) {
    FinishRequestHead(state);
    return;
  }
  Span name, value;
  if (!SplitHeader(data, start, content, &name, &value)) return;
  if (NameIs(data, name, "Host")) {
    Span host = HostWithoutPort(data, value);
    if (host.length > 0) {
      state.hostNamed = 1;
      listener.Host(data + host.offset, host.length);
    }
  } else if (NameIs(data, name, "Accept-Encoding")) {
    if (whole) listener.AcceptEncoding(name, value);
  } else if (NameIs(data, name, "Content-Length")) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < value.length; ++i) {
      std::uint8_t c = data[value.offset + i];
      if (c < '0' || c > '9' || length > (1ULL << 56)) {
        length = 0;
        break;
      }
      length = length * 10 + (c - '0');
    }
    state.bodyLeft = length;
  } else if (NameIs(data, name, "Content-Type")) {
    if (!filter::IsTextualContentType(reinterpret_cast<const char*>(data + value.offset),
                                      value.length)) {
      state.binaryBody = 1;
    }
  } else if (NameIs(data, name, "Content-Disposition")) {
    if (filter::IsAttachment(reinterpret_cast<const char*>(data + value.offset), value.length)) {
      state.binaryBody = 1;
    }
  } else if (NameIs(data, name, "Transfer-Encoding")) {
    if (ValueHolds(data, value, "chunked")) state.chunked = 1;
  } else if (NameIs(data, name, "Upgrade")) {
    state.leaves = 1;
    if (ValueHolds(data, value, "websocket")) state.webSocket = 1;
  }
}

// ---- HTTP responses ---------------------------------------------------------

enum ResponsePhase : std::uint8_t {
  kStatusStart = 0,  // "HTTP/1." (at: bytes of it read)
  kStatusVersion,    // the minor version's digit
  kStatusCode,       // a blank and three digits (at: bytes of them read)
  kStatusRest,       // the reason, up to the line's end
  kLineStart,        // a field line's first byte, or the blank line's
  kLineStartCr,      // ... after a CR
  kFieldName,        // up to the colon (at: bytes of it)
  kFieldValue,       // a value that counts, kept in `value`
  kSkipLine,         // a line of no interest, up to its end
  kLengthBody,       // bodyLeft bytes of body
  kBodyToClose,      // the rest of the connection is body
  kChunkSize,        // hex digits (at: how many)
  kChunkExtension,   // up to the size line's end
  kChunkData,        // bodyLeft bytes of a chunk
  kChunkDataEnd,     // the CRLF after a chunk
  kTrailerStart,     // a trailer line's first byte, or the final blank line's
  kTrailerStartCr,   // ... after a CR
  kTrailerLine,      // a trailer line, up to its end
  kResponsesDone,    // no HTTP/1.x (any more): nothing read
  kWebSocketFrames,  // a 101 to a WebSocket request: frames from here on
};

enum ResponseFlag : std::uint8_t {
  kUntouchedBody = 1,  // the body is a file, binary or coded: never changed
  kChunkedBody = 2,    // Transfer-Encoding ends in chunked
  kOtherTransfer = 4,  // Transfer-Encoding without chunked: body to the close
  kHasLength = 8,      // a Content-Length was read
  kBadLength = 16,     // ... unreadable, or two that disagree
  kValueCut = 32,      // the value in hand did not fit `value`
  kNameTooLong = 64,   // the name in hand did not fit `name` (a field of no interest)
  kEventStream = 128,  // the body is server-sent events, each ended by a blank line
};

enum ResponseField : std::uint8_t {
  kFieldOther = 0,
  kFieldContentType,
  kFieldDisposition,
  kFieldEncoding,
  kFieldLength,
  kFieldTransfer,
};

constexpr char kStatusPrefix[] = "HTTP/1.";
constexpr std::uint64_t kLargestLength = 1ULL << 56;

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(std::uint8_t c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void StartResponse(HttpResponseState& state) {
  state.phase = kStatusStart;
  state.at = 0;
  state.field = kFieldOther;
  state.flags = 0;
  state.status = 0;
  state.valueLength = 0;
  state.lineEnd = 0;
  state.bodyLeft = 0;
}

ResponseField FieldNamed(const HttpResponseState& state) {
  if ((state.flags & kNameTooLong) != 0) return kFieldOther;
  auto is = [&](const char* name) {
    return std::strlen(name) == state.at && std::memcmp(state.name, name, state.at) == 0;
  };
  if (is("content-type")) return kFieldContentType;
  if (is("content-disposition")) return kFieldDisposition;
  if (is("content-encoding")) return kFieldEncoding;
  if (is("content-length")) return kFieldLength;
  if (is("transfer-encoding")) return kFieldTransfer;
  return kFieldOther;
}

// The value of a field that counts, now that its line has ended.
void FinishField(HttpResponseState& state) {
  std::size_t length = state.valueLength;
  while (length > 0 && (IsBlank(static_cast<std::uint8_t>(state.value[length - 1])) ||
                        state.value[length - 1] == '\r')) {
    --length;
  }
  const char* value = state.value;
  bool cut = (state.flags & kValueCut) != 0;
  state.flags = static_cast<std::uint8_t>(state.flags & ~kValueCut);
  switch (state.field) {
    case kFieldContentType: {
      // A cut value is judged only when its type is whole (its parameters
      // were cut) and it names no more than one.
      bool whole = !cut || (std::memchr(value, ';', length) != nullptr &&
                            std::memchr(value, ',', length) == nullptr);
      if (!whole || !filter::IsTextualContentType(value, length)) state.flags |= kUntouchedBody;
      if (whole && length >= 17 &&
          StartsWithNoCase(reinterpret_cast<const std::uint8_t*>(value), length,
                           "text/event-stream") &&
          (length == 17 || value[17] == ';' || IsBlank(static_cast<std::uint8_t>(value[17])))) {
        state.flags |= kEventStream;
      }
      break;
    }
    case kFieldDisposition:
      if (filter::IsAttachment(value, length)) state.flags |= kUntouchedBody;
      break;
    case kFieldEncoding:
      // Bytes in a content coding are not the text: changing them breaks it.
      if (cut || !(length == 0 ||
                   (length == 8 && StartsWithNoCase(reinterpret_cast<const std::uint8_t*>(value),
                                                    length, "identity")))) {
        state.flags |= kUntouchedBody;
      }
      break;
    case kFieldLength: {
      std::uint64_t number = 0;
      bool good = !cut && length > 0;
      for (std::size_t i = 0; i < length && good; ++i) {
        auto c = static_cast<std::uint8_t>(value[i]);
        good = IsDigit(c) && number <= kLargestLength;
        number = number * 10 + (c - '0');
      }
      if (!good || ((state.flags & kHasLength) != 0 && number != state.bodyLeft)) {
        state.flags |= kBadLength;
      }
      state.flags |= kHasLength;
      state.bodyLeft = number;
      break;
    }
    case kFieldTransfer: {
      // The last coding is what frames the body.
      std::size_t last = length;
      while (last > 0 && value[last - 1] != ',') --last;
      while (last < length && IsBlank(static_cast<std::uint8_t>(value[last]))) ++last;
      bool chunked =
          !cut && length - last == 7 &&
          StartsWithNoCase(reinterpret_cast<const std::uint8_t*>(value + last), 7, "chunked");
      state.flags = static_cast<std::uint8_t>(state.flags & ~(kChunkedBody | kOtherTransfer));
      state.flags |= chunked ? kChunkedBody : kOtherTransfer;
      // Any coding before chunked leaves the bytes coded.
      if (!chunked || last > 0) state.flags |= kUntouchedBody;
      break;
    }
    default:
      break;
  }
}

// The head has ended: what its body is, and where the next head starts.
void FinishHead(HttpResponseState& state, const HttpState& requests) {
  std::uint16_t status = state.status;
  if (status < 200) {
    // 101: another protocol from here on. Other 1xx: an interim answer, the
    // final one comes after it.
    if (status == 101) {
      std::uint32_t index = state.responses;
      bool known = index < requests.requests && requests.requests - index <= 32;
      bool webSocket = known && (requests.webSocketRequests & (1u << (index % 32))) != 0;
      state.phase = webSocket ? kWebSocketFrames : kResponsesDone;
    } else {
      StartResponse(state);
    }
    return;
  }
  std::uint32_t index = state.responses++;
  bool known = index < requests.requests && requests.requests - index <= 32;
  std::uint32_t bit = 1u << (index % 32);
  bool head = known && (requests.headRequests & bit) != 0;
  bool connect = known && (requests.connectRequests & bit) != 0;
  if (connect && status < 300) {
    state.phase = kResponsesDone;  // a tunnel
    return;
  }
  bool untouched = (state.flags & kUntouchedBody) != 0;
  if (head || status == 204 || status == 304) {
    StartResponse(state);
  } else if ((state.flags & kOtherTransfer) != 0) {
    state.phase = kBodyToClose;
  } else if ((state.flags & kChunkedBody) != 0) {
    state.phase = kChunkSize;
    state.at = 0;
    state.bodyLeft = 0;
  } else if ((state.flags & kBadLength) != 0) {
    state.phase = untouched ? kBodyToClose : kResponsesDone;
  } else if ((state.flags & kHasLength) != 0) {
    if (state.bodyLeft == 0) {
      StartResponse(state);
    } else {
      state.phase = kLengthBody;
    }
  } else {
    state.phase = kBodyToClose;
  }
}

// A chunked body whose framing cannot be followed: a file's stays untouched
// to the end; a text's is left to the phrases.
void LoseFraming(HttpResponseState& state) {
  state.phase = (state.flags & kUntouchedBody) != 0 ? kBodyToClose : kResponsesDone;
}

// One byte of a head or of a chunked body's framing. False when the byte is
// to be read again in the phase it leads to.
bool StepResponse(HttpResponseState& state, const HttpState& requests, std::uint8_t c) {
  switch (state.phase) {
    case kStatusStart:
      // Blank lines before a status line are passed over.
      if (state.at == 0 && (c == '\r' || c == '\n')) return true;
      if (c != static_cast<std::uint8_t>(kStatusPrefix[state.at])) {
        state.phase = kResponsesDone;
        return true;
      }
      if (++state.at == sizeof kStatusPrefix - 1) state.phase = kStatusVersion;
      return true;
    case kStatusVersion:
      state.phase = IsDigit(c) ? kStatusCode : kResponsesDone;
      state.at = 0;
      return true;
    case kStatusCode:
      if (state.at == 0) {
        state.phase = c == ' ' ? kStatusCode : kResponsesDone;
      } else if (state.at <= 3) {
        if (!IsDigit(c)) {
          state.phase = kResponsesDone;
          return true;
        }
        state.status = static_cast<std::uint16_t>(state.status * 10 + (c - '0'));
      } else {
        if (c == '\n') {
          state.phase = kLineStart;
        } else {
          state.phase = c == ' ' || c == '\r' ? kStatusRest : kResponsesDone;
        }
        return true;
      }
      ++state.at;
      return true;
    case kStatusRest:
      if (c == '\n') state.phase = kLineStart;
      return true;
    case kLineStart:
      if (c == '\r') {
        state.phase = kLineStartCr;
      } else if (c == '\n') {
        FinishHead(state, requests);
      } else if (IsBlank(c) || c == ':') {
        state.phase = kSkipLine;  // a folded line, or no name: not read
      } else {
        state.phase = kFieldName;
        state.at = 0;
        state.flags = static_cast<std::uint8_t>(state.flags & ~kNameTooLong);
        return false;
      }
      return true;
    case kLineStartCr:
      if (c == '\n') {
        FinishHead(state, requests);
      } else {
        state.phase = kSkipLine;
      }
      return true;
    case kFieldName:
      if (c == ':') {
        state.field = FieldNamed(state);
        state.valueLength = 0;
        state.phase = state.field == kFieldOther ? kSkipLine : kFieldValue;
      } else if (c == '\n') {
        state.phase = kLineStart;
      } else if (IsBlank(c)) {
        state.phase = kSkipLine;
      } else if (state.at < sizeof state.name) {
        state.name[state.at++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      } else {
        state.flags |= kNameTooLong;
      }
      return true;
    case kFieldValue:
      if (c == '\n') {
        FinishField(state);
        state.phase = kLineStart;
      } else if (state.valueLength == 0 && IsBlank(c)) {
        // Blanks before the value are no part of it.
      } else if (state.valueLength < sizeof state.value) {
        state.value[state.valueLength++] = static_cast<char>(c);
      } else {
        state.flags |= kValueCut;
      }
      return true;
    case kSkipLine:
      if (c == '\n') state.phase = kLineStart;
      return true;
    case kChunkSize: {
      int digit = HexValue(c);
      if (digit >= 0) {
        if (state.bodyLeft > kLargestLength) {
          LoseFraming(state);
          return false;
        }
        state.bodyLeft = state.bodyLeft * 16 + static_cast<std::uint64_t>(digit);
        if (state.at < 255) ++state.at;
        return true;
      }
      if (state.at == 0 || !(c == ';' || c == '\r' || c == '\n' || IsBlank(c))) {
        LoseFraming(state);
        return false;
      }
      state.phase = kChunkExtension;
      return false;
    }
    case kChunkExtension:
      if (c == '\n') state.phase = state.bodyLeft == 0 ? kTrailerStart : kChunkData;
      return true;
    case kChunkDataEnd:
      if (c == '\n') {
        state.phase = kChunkSize;
        state.at = 0;
        state.bodyLeft = 0;
      } else if (c != '\r') {
        LoseFraming(state);
        return false;
      }
      return true;
    case kTrailerStart:
    case kTrailerStartCr:
      if (c == '\n') {
        StartResponse(state);
      } else if (c == '\r' && state.phase == kTrailerStart) {
        state.phase = kTrailerStartCr;
      } else {
        state.phase = kTrailerLine;
      }
      return true;
    case kTrailerLine:
      if (c == '\n') state.phase = kTrailerStart;
      return true;
    default:
      return true;
  }
}

bool IsFraming(std::uint8_t phase) {
  return phase == kChunkSize || phase == kChunkExtension || phase == kChunkDataEnd ||
         phase == kTrailerStart || phase == kTrailerStartCr || phase == kTrailerLine;
}

// Untouched bytes, gathered into runs before they are reported.
class UntouchedRuns {
 public:
  explicit UntouchedRuns(HttpResponseListener& listener) : listener_(listener) {}
  ~UntouchedRuns() { Flush(); }
  void Add(std::size_t start, std::size_t end, bool content) {
    if (end <= start) return;
    if (length_ > 0 && (start != start_ + length_ || content != content_)) Flush();
    if (length_ == 0) {
      start_ = start;
      content_ = content;
    }
    length_ = end - start_;
  }
  void Flush() {
    if (length_ > 0) listener_.Untouched({start_, length_}, content_);
    length_ = 0;
  }

 private:
  HttpResponseListener& listener_;
  std::size_t start_ = 0;
  std::size_t length_ = 0;
  bool content_ = false;
};

}  // namespace

Opening ClassifyOpening(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return Opening::kUnknown;
  if (data[0] == 0x16) {
    if (size < 3) return Opening::kUnknown;
    return data[1] == 0x03 && data[2] <= 0x04 ? Opening::kTls : Opening::kOther;
  }
  static const char* const kMethods[] = {"GET ",       "POST ",   "HEAD ",    "PUT ",   "DELETE ",
                                         "OPTIONS ",   "PATCH ",  "CONNECT ", "TRACE ", "PROPFIND ",
                                         "PROPPATCH ", "MKCOL ",  "COPY ",    "MOVE ",  "LOCK ",
                                         "UNLOCK ",    "REPORT ", "SEARCH "};
  bool prefixOfMethod = false;
  for (const char* method : kMethods) {
    std::size_t length = std::strlen(method);
    std::size_t compared = size < length ? size : length;
    if (std::memcmp(data, method, compared) != 0) continue;
    if (compared == length) return Opening::kHttp;
    prefixOfMethod = true;
  }
  return prefixOfMethod ? Opening::kUnknown : Opening::kOther;
}

namespace {

// Whether data begins with `word` (exactly, case and all), or is all of a
// beginning of it (`*prefix` then set).
bool Opens(const std::uint8_t* data, std::size_t size, const char* word, bool* prefix) {
  std::size_t length = std::strlen(word);
  std::size_t compared = size < length ? size : length;
  if (std::memcmp(data, word, compared) != 0) return false;
  if (compared == length) return true;
  *prefix = true;
  return false;
}

}  // namespace

Protocol ClientOpening(const std::uint8_t* data, std::size_t size, bool greeted) {
  switch (ClassifyOpening(data, size)) {
    case Opening::kTls:
      return Protocol::kTls;
    case Opening::kHttp:
      return Protocol::kHttp;
    case Opening::kUnknown:
      return Protocol::kFresh;
    case Opening::kOther:
      break;
  }
  bool prefix = false;
  static const char* const kSmtpWords[] = {"EHLO ", "HELO ", "LHLO ", "ehlo ", "helo "};
  static const char* const kIrcWords[] = {"NICK ", "USER ", "PASS ", "CAP LS", "CAP REQ "};
  for (const char* word : kSmtpWords) {
    if (Opens(data, size, word, &prefix)) return Protocol::kSmtp;
  }
  for (const char* word : kIrcWords) {
    // After a "220" the client of a server that is no SMTP server (FTP
    // sends USER and PASS too) is not read.
    if (Opens(data, size, word, &prefix)) return greeted ? Protocol::kOther : Protocol::kIrc;
  }
  return prefix ? Protocol::kFresh : Protocol::kOther;
}

Protocol ServerOpening(const std::uint8_t* data, std::size_t size) {
  bool prefix = false;
  if (Opens(data, size, "+OK", &prefix)) return Protocol::kPop3;
  if (Opens(data, size, "* OK", &prefix) || Opens(data, size, "* PREAUTH", &prefix)) {
    return Protocol::kImap;
  }
  if (IsNntpGreeting(data, size)) return Protocol::kNntp;
  if (Opens(data, size, "220 ", &prefix) || Opens(data, size, "220-", &prefix)) {
    return Protocol::kSmtpGreeted;
  }
  static const char* const kNntpWords[] = {"200 ", "201 ", "200-", "201-"};
  for (const char* word : kNntpWords) Opens(data, size, word, &prefix);
  return prefix ? Protocol::kFresh : Protocol::kOther;
}

bool FindServerName(const std::uint8_t* data, std::size_t size, Span* name) {
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(data[at] << 8 | data[at + 1]); };
  if (size < 5 || data[0] != 0x16) return false;
  std::size_t end = 5 + u16(3);
  if (end > size) end = size;
  std::size_t at = 5;
  if (at + 4 > end || data[at] != 0x01) return false;  // ClientHello
  at += 4 + 2 + 32;                                    // type, length, version, random
  if (at + 1 > end) return false;
  at += 1 + data[at];  // session id
  if (at + 2 > end) return false;
  at += 2 + u16(at);  // cipher suites
  if (at + 1 > end) return false;
  at += 1 + data[at];  // compression methods
  if (at + 2 > end) return false;
  std::size_t extensionsEnd = at + 2 + u16(at);
  at += 2;
  if (extensionsEnd < end) end = extensionsEnd;
  while (at + 4 <= end) {
    std::size_t type = u16(at);
    std::size_t length = u16(at + 2);
    at += 4;
    if (type == 0) {  // server_name
      std::size_t listEnd = at + length;
      if (listEnd > end) listEnd = end;
      if (at + 2 > listEnd) return false;
      at += 2;
      while (at + 3 <= listEnd) {
        std::uint8_t nameType = data[at];
        std::size_t nameLength = u16(at + 1);
        at += 3;
        if (at + nameLength > listEnd) return false;
        if (nameType == 0 && nameLength > 0) {
          *name = {at, nameLength};
          return true;
        }
        at += nameLength;
      }
      return false;
    }
    at += length;
  }
  return false;
}

namespace {

// Keeps the part of a line that the buffer ends in, for when the rest comes.
void KeepLinePart(HttpState& state, const std::uint8_t* data, std::size_t size) {
  std::size_t room = kSplitLineBytes - state.lineKept;
  if (size > room) {
    state.lineCut = 1;
    size = room;
  }
  std::memcpy(state.line + state.lineKept, data, size);
  state.lineKept = static_cast<std::uint16_t>(state.lineKept + size);
}

// A line of the head, [start, end) of data with its '\n' at end.
void ReadHeadLine(HttpState& state, const std::uint8_t* data, std::size_t start, std::size_t end,
                  bool whole, HttpListener& listener) {
  if (state.phase == kRequestLine) {
    ReadRequestLine(state, data, start, end, listener);
  } else {
    ReadHeaderLine(state, data, start, end, whole, listener);
  }
}

}  // namespace

std::size_t ReadHttpRequests(HttpState& state, const std::uint8_t* data, std::size_t size,
                             HttpListener& listener) {
  std::size_t at = 0;
  while (at < size && state.phase != kNoLongerHttp) {
    if (state.phase == kBody) {
      std::size_t skip = size - at;
      if (state.bodyLeft < skip) skip = static_cast<std::size_t>(state.bodyLeft);
      if (state.binaryBody != 0) listener.Untouched({at, skip});
      at += skip;
      state.bodyLeft -= skip;
      if (state.bodyLeft == 0) state.phase = kRequestLine;
    } else {
      const void* found = std::memchr(data + at, '\n', size - at);
      if (found == nullptr) {
        // The line goes on in the next buffer: kept, and whether it could
        // still be the blank line that ends a head.
        bool onlyCr = (state.lineStarted == 0 || state.lineOnlyCr != 0);
        for (std::size_t i = at; i < size && onlyCr; ++i) onlyCr = data[i] == '\r';
        if (state.lineStarted == 0) {
          state.lineKept = 0;
          state.lineCut = 0;
        }
        KeepLinePart(state, data + at, size - at);
        state.lineStarted = 1;
        state.lineOnlyCr = onlyCr ? 1 : 0;
        return size;
      }
      std::size_t end = static_cast<const std::uint8_t*>(found) - data;
      if (state.lineStarted != 0) {
        // The rest of a line begun earlier: read from the kept copy when it
        // all fitted, else only its being blank counts.
        bool blank = state.lineOnlyCr != 0 && (end == at || (end == at + 1 && data[at] == '\r'));
        KeepLinePart(state, data + at, end - at);
        state.lineStarted = 0;
        state.lineOnlyCr = 0;
        if (blank && state.phase == kHeaders) {
          static const std::uint8_t kEmpty[1] = {'\r'};
          ReadHeaderLine(state, kEmpty, 0, 1, false, listener);
        } else if (state.lineCut == 0) {
          ReadHeadLine(state, state.line, 0, state.lineKept, false, listener);
        } else if (state.phase == kRequestLine) {
          state.phase = kHeaders;  // the request line, too long to read
        }
      } else {
        ReadHeadLine(state, data, at, end, true, listener);
      }
      at = end + 1;
    }
    if (state.phase == kRequestLine) {
      state.chunked = 0;
      state.leaves = 0;
      state.method = 0;
      state.binaryBody = 0;
      state.webSocket = 0;
    }
  }
  return state.phase == kNoLongerHttp ? at : size;
}

bool HttpDone(const HttpState& state) { return state.phase == kNoLongerHttp; }

bool InRequestHead(const HttpState& state) {
  return state.phase == kHeaders || (state.phase == kRequestLine && state.lineStarted != 0);
}

namespace {

// Server-sent events: where the last event in [start, end) ended (the byte
// after its blank line), or kMessageEnded when none did.
std::size_t LastEventEnd(HttpResponseState& state, const std::uint8_t* data, std::size_t start,
                         std::size_t end) {
  std::size_t ended = kMessageEnded;
  for (std::size_t i = start; i < end; ++i) {
    if (data[i] == '\n') {
      if (state.lineEnd != 0) {
        ended = i + 1;
        state.lineEnd = 0;
      } else {
        state.lineEnd = 1;
      }
    } else if (data[i] != '\r') {
      state.lineEnd = 0;
    }
  }
  return ended;
}

}  // namespace

ReadResult ReadHttpResponses(HttpResponseState& state, const HttpState& requests,
                             const std::uint8_t* data, std::size_t size,
                             HttpResponseListener& listener) {
  UntouchedRuns runs(listener);
  // Where the message in hand began in this buffer: a response, or an event
  // of an event stream.
  std::size_t messageStart = 0;
  std::size_t at = 0;
  while (at < size && state.phase != kResponsesDone && state.phase != kWebSocketFrames) {
    bool untouched = (state.flags & kUntouchedBody) != 0;
    bool events = (state.flags & kEventStream) != 0 && !untouched;
    if (state.phase == kLengthBody || state.phase == kChunkData || state.phase == kBodyToClose) {
      std::size_t take = size - at;
      if (state.phase != kBodyToClose && state.bodyLeft < take) {
        take = static_cast<std::size_t>(state.bodyLeft);
      }
      if (untouched) runs.Add(at, at + take, true);
      if (events) {
        std::size_t ended = LastEventEnd(state, data, at, at + take);
        if (ended != kMessageEnded) messageStart = ended;
      }
      at += take;
      if (state.phase == kBodyToClose) break;
      state.bodyLeft -= take;
      if (state.bodyLeft == 0) {
        if (state.phase == kLengthBody) {
          StartResponse(state);
          messageStart = at;
        } else {
          state.phase = kChunkDataEnd;
        }
      }
      continue;
    }
    std::uint8_t phase = state.phase;
    if (StepResponse(state, requests, data[at])) {
      if (IsFraming(phase)) runs.Add(at, at + 1, untouched);
      ++at;
      if (state.phase == kStatusStart && state.at == 0 && phase != kStatusStart) {
        messageStart = at;  // a response ended
      }
    }
  }
  runs.Flush();
  ReadResult result;
  result.read = state.phase == kResponsesDone || state.phase == kWebSocketFrames ? at : size;
  // The buffer ends inside a response (a head, or a body whose end has not
  // come), unless it ends where an event of an event stream does.
  bool between = state.phase == kStatusStart && state.at == 0;
  if (!between && state.phase != kResponsesDone && state.phase != kWebSocketFrames &&
      messageStart < size) {
    result.messageFrom = messageStart;
  }
  return result;
}

bool HttpResponsesDone(const HttpResponseState& state) {
  return state.phase == kResponsesDone || state.phase == kWebSocketFrames;
}

bool HttpBecameWebSocket(const HttpResponseState& state) {
  return state.phase == kWebSocketFrames;
}

void ReadNntpCommands(NntpState& state, const std::uint8_t* data, std::size_t size,
                      NntpListener& listener) {
  std::size_t at = 0;
  while (at < size) {
    const void* found = std::memchr(data + at, '\n', size - at);
    std::size_t end = found == nullptr ? size : static_cast<const std::uint8_t*>(found) - data;
    bool whole = state.lineStarted == 0 && found != nullptr;
    state.lineStarted = found == nullptr ? 1 : 0;
    if (whole) {
      std::size_t content = end;
      if (content > at && data[content - 1] == '\r') --content;
      const std::uint8_t* line = data + at;
      std::size_t length = content - at;
      if (state.phase == kCommands) {
        std::size_t argument = 0;
        if (StartsWithNoCase(line, length, "GROUP ")) argument = 6;
        if (StartsWithNoCase(line, length, "LISTGROUP ")) argument = 10;
        if (argument != 0) {
          std::size_t start = at + argument;
          while (start < content && IsBlank(data[start])) ++start;
          std::size_t stop = start;
          while (stop < content && !IsBlank(data[stop])) ++stop;
          if (stop > start) listener.Group({start, stop - start});
        } else if (length == 4 && StartsWithNoCase(line, length, "POST")) {
          state.phase = kArticleHeaders;
        }
      } else if (state.phase == kArticleHeaders) {
        Span name, value;
        if (length == 0) {
          state.phase = kArticleBody;
        } else if (length == 1 && line[0] == '.') {
          state.phase = kCommands;
        } else if (SplitHeader(data, at, content, &name, &value) &&
                   NameIs(data, name, "Newsgroups")) {
          std::size_t i = value.offset;
          std::size_t valueEnd = value.offset + value.length;
          while (i < valueEnd) {
            while (i < valueEnd && (data[i] == ',' || IsBlank(data[i]))) ++i;
            std::size_t start = i;
            while (i < valueEnd && data[i] != ',' && !IsBlank(data[i])) ++i;
            if (i > start) listener.Group({start, i - start});
          }
        }
      } else if (length == 1 && line[0] == '.') {
        state.phase = kCommands;
      }
    }
    at = end + 1;
  }
}

bool IsNntpGreeting(const std::uint8_t* data, std::size_t size) {
  return size >= 4 && data[0] == '2' && data[1] == '0' && (data[2] == '0' || data[2] == '1') &&
         (data[3] == ' ' || data[3] == '-');
}

// ---- WebSocket frames --------------------------------------------------------

namespace {

enum WebSocketMessage : std::uint8_t { kNoMessage = 0, kTextMessage = 1, kOtherMessage = 2 };

// The head of the frame in hand is whole: what its payload is.
void StartFrame(WebSocketState& state) {
  const std::uint8_t* head = state.head;
  const std::uint8_t opcode = head[0] & 0x0f;
  const bool control = (opcode & 0x08) != 0;
  state.last = (head[0] & 0x80) != 0 ? 1 : 0;
  state.masked = (head[1] & 0x80) != 0 ? 1 : 0;
  std::uint64_t length = head[1] & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    length = static_cast<std::uint64_t>(head[2]) << 8 | head[3];
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | head[2 + i];
    at = 10;
  }
  if (state.masked != 0) std::memcpy(state.key, head + at, 4);
  state.payloadLeft = length;
  state.payloadAt = 0;
  if (control) {
    state.text = 0;  // between a message's frames, no part of it
    return;
  }
  if (opcode == 1) state.message = kTextMessage;
  else if (opcode == 2) state.message = kOtherMessage;
  else if (opcode != 0 || state.message == kNoMessage) state.message = kOtherMessage;
  state.text = state.message == kTextMessage ? 1 : 0;
}

// The frame in hand has all its payload: a message may have ended.
bool EndFrame(WebSocketState& state, bool control) {
  state.at = 0;
  state.headLength = 0;
  if (control || state.last == 0) return false;
  bool text = state.message == kTextMessage;
  state.message = kNoMessage;
  return text;
}

// The length of a frame's head from its first two bytes.
std::uint8_t HeadLength(const std::uint8_t* head) {
  std::uint8_t length = 2;
  std::uint8_t size = head[1] & 0x7f;
  if (size == 126) length += 2;
  if (size == 127) length += 8;
  if ((head[1] & 0x80) != 0) length += 4;
  return length;
}

}  // namespace

ReadResult ReadWebSocket(WebSocketState& state, const std::uint8_t* data, std::size_t size,
                         WebSocketListener& listener) {
  ReadResult result;
  result.read = size;
  if (state.lost != 0) return result;
  // Where the text message in hand began in this buffer.
  std::size_t messageStart = 0;
  std::size_t at = 0;
  while (at < size) {
    if (state.headLength == 0 || state.at < state.headLength) {
      // The frame's head, a byte at a time (at most 14).
      std::size_t from = at;
      if (state.at == 0 && state.message == kNoMessage) messageStart = at;
      while (at < size && (state.headLength == 0 || state.at < state.headLength)) {
        state.head[state.at++] = data[at++];
        if (state.at == 2) {
          // Reserved bits or opcodes mean an extension this reader does not
          // know (compression): the rest passes as it comes.
          const std::uint8_t opcode = state.head[0] & 0x0f;
          if ((state.head[0] & 0x70) != 0 || (opcode > 2 && opcode < 8) || opcode > 10) {
            state.lost = 1;
            listener.Untouched({from, size - from});
            return result;
          }
          state.headLength = HeadLength(state.head);
        }
      }
      listener.Untouched({from, at - from});
      if (state.headLength == 0 || state.at < state.headLength) break;
      StartFrame(state);
      const bool control = (state.head[0] & 0x08) != 0;
      if (state.payloadLeft == 0 && EndFrame(state, control)) listener.MessageEnd();
      continue;
    }
    std::size_t take = size - at;
    if (state.payloadLeft < take) take = static_cast<std::size_t>(state.payloadLeft);
    if (state.text != 0) {
      listener.Text({at, take}, state.masked != 0 ? state.key : nullptr, state.payloadAt);
    } else {
      listener.Untouched({at, take});
    }
    at += take;
    state.payloadAt += take;
    state.payloadLeft -= take;
    if (state.payloadLeft == 0) {
      const bool control = (state.head[0] & 0x08) != 0;
      if (EndFrame(state, control)) listener.MessageEnd();
    }
  }
  // The buffer ends inside a text message (its frame's head or payload, or
  // between its frames before the last).
  if (state.message == kTextMessage || (state.at > 0 && state.message == kNoMessage)) {
    if (messageStart < size) result.messageFrom = messageStart;
  }
  return result;
}

bool IsUnreadableProtocol(const std::uint8_t* name, std::size_t length) {
  auto is = [&](const char* text) {
    return length == std::strlen(text) && std::memcmp(name, text, length) == 0;
  };
  auto startsWith = [&](const char* text) {
    std::size_t n = std::strlen(text);
    return length >= n && std::memcmp(name, text, n) == 0;
  };
  return is("h2") || is("h2c") || is("h3") || startsWith("h3-") || startsWith("hq-") ||
         startsWith("spdy/");
}

long FilterAlpnList(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                    std::size_t outSize) {
  std::size_t written = 0;
  std::size_t at = 0;
  while (at < size) {
    std::size_t length = in[at];
    if (length == 0 || at + 1 + length > size) return -1;
    if (!IsUnreadableProtocol(in + at + 1, length)) {
      if (written + 1 + length > outSize) return -1;
      std::memcpy(out + written, in + at, 1 + length);
      written += 1 + length;
    }
    at += 1 + length;
  }
  return static_cast<long>(written);
}

}  // namespace lumarkin::winsock
