#include "gateway/http_stream.h"

#include <cstdio>
#include <cstring>

#include "format/block_page.h"
#include "format/content_kind.h"
#include "format/host_rule.h"
#include "gateway/schedules.h"

namespace lumarkin::gateway {
namespace {

constexpr std::size_t kDecodeStep = 16 * 1024;
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailers = 16 * 1024;

// Fields the gateway writes itself, after the scanned part of a head.
bool IsFramingField(std::string_view name) {
  return EqualsIgnoringCase(name, "Content-Length") ||
         EqualsIgnoringCase(name, "Transfer-Encoding");
}

// What a message's fields say of its body: whether it is text, by the one
// rule of format/content_kind.h, and its codings, by every Content-Encoding
// field, in the order applied.
struct BodyKind {
  bool textual = true;
  std::vector<ContentCoding> codings;
  bool Readable() const {
    if (codings.size() > kMaxStackedCodings) return false;
    for (ContentCoding coding : codings) {
      if (coding == ContentCoding::kUnknown) return false;
    }
    return true;
  }
  // Whether a client that takes `accepted` may be given the body as coded.
  bool TakenBy(CodingSet accepted) const {
    for (ContentCoding coding : codings) {
      if (coding == ContentCoding::kUnknown || (CodingBit(coding) & accepted) == 0) return false;
    }
    return true;
  }
};

// Several Content-Type fields mean their values joined by commas (RFC 9110,
// 5.3), so the body is text only when every type of every field is: the
// client may read the picture among them, and must get it whole, as the
// sockets module passes it. Each field is judged on its own, so that a
// quote left open in one cannot hide the next one's types. Any
// Content-Disposition field that says "attachment" makes it a download.
// A request's body goes by the same rule: a file uploaded breaks as surely
// as one downloaded.
BodyKind KindOf(const Head& head) {
  BodyKind kind;
  for (const HeaderField& field : head.fields) {
    if (EqualsIgnoringCase(field.name, "Content-Encoding")) {
      AddCodings(field.value, kind.codings);
    } else if (EqualsIgnoringCase(field.name, "Content-Type")) {
      if (!filter::IsTextualContentType(field.value.data(), field.value.size())) {
        kind.textual = false;
      }
    } else if (EqualsIgnoringCase(field.name, "Content-Disposition")) {
      if (filter::IsAttachment(field.value.data(), field.value.size())) kind.textual = false;
    }
  }
  return kind;
}

// The host of an authority ("user@host:port", "[v6]:port"): without user
// and port.
std::string_view AuthorityHost(std::string_view host) {
  std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

// The authority of an absolute-form target, or nothing.
std::optional<std::string_view> TargetAuthority(const Head& head) {
  std::string_view target = head.target;
  std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.find('/') <= scheme) return std::nullopt;
  std::string_view authority = target.substr(scheme + 3);
  return authority.substr(0, authority.find_first_of("/?#"));
}

// The host a request names: the authority of an absolute-form target, or
// its Host field (without a port).
std::string_view RequestHost(const Head& head) {
  if (auto authority = TargetAuthority(head)) return AuthorityHost(*authority);
  if (auto field = head.Field("Host")) return AuthorityHost(*field);
  return {};
}

bool SameHost(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return EqualsIgnoringCase(a, b);
}

// A request whose hosts disagree: two Host fields, or a Host that names
// another host than the absolute target (a server reads one, the filter
// might read the other).
bool HostsDisagree(const Head& head) {
  int fields = 0;
  for (const HeaderField& field : head.fields) {
    if (EqualsIgnoringCase(field.name, "Host")) ++fields;
  }
  if (fields > 1) return true;
  auto authority = TargetAuthority(head);
  auto field = head.Field("Host");
  return authority.has_value() && field.has_value() &&
         !SameHost(AuthorityHost(*authority), AuthorityHost(*field));
}

void AppendField(std::string& text, std::string_view name, std::string_view value) {
  text.append(name);
  text.append(": ");
  text.append(value);
  text.append("\r\n");
}

}  // namespace

HttpStream::HttpStream(Role role, Exchange& exchange, const filter::ImageView* image,
                       FindingSink* findings, DecoderMemory* memory)
    : role_(role), exchange_(exchange), image_(image), findings_(findings), memory_(memory) {
  headScanner_.Attach(image, findings);
  bodyScanner_.Attach(image, findings);
}

HttpStream::~HttpStream() = default;

void HttpStream::Fail(const char* why) {
  if (verdict_ != Verdict::kAbort) problem_ = why;
  verdict_ = Verdict::kAbort;
  state_ = State::kStopped;
}

bool HttpStream::Busy() const {
  if (verdict_ != Verdict::kGoOn) return false;
  if (state_ == State::kBodyEnd || decoderBacklog_) return true;
  if (state_ == State::kAwaitUpgrade) return exchange_.tunnel || exchange_.upgradeDeclined;
  return role_ == Role::kResponses && state_ == State::kHead && head_.empty() &&
         !exchange_.requests.empty() && exchange_.requests.front().refused != 0;
}

std::size_t HttpStream::Direct() const {
  if (state_ != State::kBody || verdict_ != Verdict::kGoOn || decoder_ != nullptr || scanBody_ ||
      inFraming_ != outFraming_) {
    return 0;
  }
  if (inFraming_ == Framing::kUntilClose) return SIZE_MAX;
  if (inFraming_ != Framing::kLength) return 0;
  return left_ < SIZE_MAX ? static_cast<std::size_t>(left_) : SIZE_MAX;
}

void HttpStream::Passed(std::size_t size) {
  if (inFraming_ != Framing::kLength) return;
  left_ -= size;
  if (left_ == 0) state_ = State::kBodyEnd;
}

void HttpStream::Trim() {
  if (head_.empty()) std::string().swap(head_);
  headScanner_.Trim();
  bodyScanner_.Trim();
  if (frames_ != nullptr) frames_->Trim();
}

std::size_t HttpStream::Feed(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  std::size_t at = 0;
  while (verdict_ == Verdict::kGoOn && out.Size() < kStreamOutputLimit) {
    if (headScanner_.Disconnect() || bodyScanner_.Disconnect()) {
      Fail("a phrase whose level disconnects");
      break;
    }
    std::size_t taken = 0;
    switch (state_) {
      case State::kHead:
        if (role_ == Role::kResponses && head_.empty() && !exchange_.requests.empty() &&
            exchange_.requests.front().refused != 0) {
          AnswerRefused(exchange_.requests.front().refused, out);
          return at;
        }
        if (at == size) return at;
        // Enough requests wait for their answers: the next one waits too
        // (and the client, behind it, with its sending).
        if (role_ == Role::kRequests && head_.empty() &&
            exchange_.requests.size() >= kMaxRequestsInFlight) {
          return at;
        }
        taken = TakeHead(data + at, size - at, out);
        break;
      case State::kBody:
        if (at == size && !decoderBacklog_) return at;
        taken = BodyStep(data + at, size - at, out);
        if (taken == 0 && state_ == State::kBody && !decoderBacklog_ && at < size &&
            verdict_ == Verdict::kGoOn && out.Size() < kStreamOutputLimit) {
          // A body step that took nothing and is not waiting for room: the
          // step could not go on (never expected; guards the loop).
          Fail("stalled body");
        }
        break;
      case State::kBodyEnd:
        if (!EndBody(out)) return at;
        break;
      case State::kAwaitUpgrade:
        if (exchange_.tunnel) {
          websocket_ = exchange_.websocket;
          StartTunnel();
        } else if (exchange_.upgradeDeclined) {
          exchange_.upgradeDeclined = false;
          state_ = State::kHead;
        } else {
          return at;
        }
        break;
      case State::kTunnel:
        if (at == size) return at;
        taken = TunnelStep(data + at, size - at, out);
        break;
      case State::kStopped:
        // Nothing more goes on; what arrives is dropped.
        return size;
    }
    at += taken;
  }
  if (verdict_ != Verdict::kGoOn) return size;
  return at;
}

void HttpStream::Finish(ByteBuffer& out) {
  if (verdict_ != Verdict::kGoOn) return;
  if (state_ == State::kBody && inFraming_ == Framing::kUntilClose) {
    state_ = State::kBodyEnd;
    Feed(nullptr, 0, out);
    return;
  }
  if (state_ == State::kBody || state_ == State::kBodyEnd) {
    Fail("the message was cut short");
    return;
  }
  if (state_ == State::kHead && !head_.empty()) Fail("a head was cut short");
}

std::size_t HttpStream::TakeHead(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  std::size_t skipped = 0;
  if (head_.empty()) {
    // Blank lines before a request line are allowed (RFC 9112, 2.2).
    while (skipped < size && (data[skipped] == '\r' || data[skipped] == '\n')) ++skipped;
    if (skipped == size) return size;
    headScanned_ = 0;
  }
  std::size_t room = kMaxHeadBytes - head_.size();
  std::size_t take = size - skipped < room ? size - skipped : room;
  const std::size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(data + skipped), take);
  std::size_t end =
      FindHeadEnd(reinterpret_cast<const std::uint8_t*>(head_.data()), head_.size(), headScanned_);
  if (end == 0) {
    if (head_.size() >= kMaxHeadBytes) Fail("a head over the size limit");
    return skipped + take;
  }
  // Bytes after the head belong to the body or the next message.
  std::size_t used = end - before;
  head_.resize(end);
  std::string text = std::move(head_);
  head_.clear();
  if (role_ == Role::kRequests) {
    OnRequestHead(text, out);
  } else {
    OnResponseHead(text, out);
  }
  return skipped + used;
}

void HttpStream::EmitHead(std::string scanned, const std::string& managed, ByteBuffer& out) {
  headScanner_.Restart();
  headScanner_.ScanInPlace(reinterpret_cast<std::uint8_t*>(scanned.data()), scanned.size());
  out.Append(scanned);
  out.Append(managed);
  out.Append("\r\n");
}

void HttpStream::OnRequestHead(std::string_view text, ByteBuffer& out) {
  Head head;
  if (!ParseRequestHead(text, head)) return Fail("a malformed request head");
  if (EqualsIgnoringCase(head.method, "CONNECT")) return Fail("CONNECT inside TLS");
  auto framing = RequestFraming(head);
  if (!framing.has_value()) return Fail("a request body of unreadable length");
  if (exchange_.requests.size() >= kMaxRequestsInFlight) return Fail("too many requests in flight");

  Exchange::Request request;
  request.head = EqualsIgnoringCase(head.method, "HEAD");
  request.upgrade = head.Field("Upgrade").has_value();
  request.websocket = head.ListsToken("Upgrade", "websocket");
  request.minorVersion = head.minorVersion;
  AcceptedCodings accepted;
  for (const HeaderField& field : head.fields) {
    if (EqualsIgnoringCase(field.name, "Accept-Encoding")) accepted.Add(field.value);
  }
  request.accepts = accepted.Set();

  if (HostsDisagree(head)) {
    // Not sent; answered 400 in its turn, and nothing after it is read.
    request.refused = 400;
    exchange_.requests.push_back(request);
    state_ = State::kStopped;
    return;
  }
  std::string_view host = RequestHost(head);
  if (!host.empty()) {
    // Without a sink, by the image's entries alone and unreported.
    const bool refused =
        findings_ != nullptr
            ? findings_->HostRefused(host.data(), host.size())
            : image_ != nullptr &&
                  filter::JudgeHost(*image_, nullptr, host.data(), host.size(), Now).refused;
    if (refused) {
      // Not sent; answered with the block page in its turn, and nothing
      // after it is read.
      request.refused = 403;
      if (findings_ != nullptr) {
        request.page = findings_->RefusalPage(host);
      }
      exchange_.requests.push_back(request);
      state_ = State::kStopped;
      return;
    }
  }

  // A text body is scanned, decoded first when coded (and sent on
  // decoded); one in a coding the gateway cannot undo is not sent at all.
  const BodyKind kind = KindOf(head);
  const bool scanning = bodyScanner_.Active() && framing->framing != Framing::kNone && kind.textual;
  if (scanning && !kind.Readable())
    return Fail("a request body in a coding the filter cannot read");
  const bool decode = scanning && !kind.codings.empty();
  const Framing outFraming = decode ? Framing::kChunked : framing->framing;

  std::string scanned;
  scanned.reserve(text.size() + 64);
  scanned.append(head.method);
  scanned += ' ';
  scanned.append(head.target);
  scanned.append(head.minorVersion == 1 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  std::string managed;
  for (const HeaderField& field : head.fields) {
    if (IsFramingField(field.name) || EqualsIgnoringCase(field.name, "Accept-Encoding") ||
        EqualsIgnoringCase(field.name, "Sec-WebSocket-Extensions") ||
        (decode && EqualsIgnoringCase(field.name, "Content-Encoding"))) {
      continue;
    }
    AppendField(scanned, field.name, field.value);
  }
  AppendField(managed, "Accept-Encoding",
              head.Field("Range").has_value() ? std::string_view("identity") : kAskedCodings);
  if (outFraming == Framing::kChunked) AppendField(managed, "Transfer-Encoding", "chunked");
  if (outFraming == Framing::kLength) {
    AppendField(managed, "Content-Length", std::to_string(framing->length));
  }
  EmitHead(std::move(scanned), managed, out);
  exchange_.requests.push_back(request);

  if (framing->framing == Framing::kNone) {
    MessageDone(out);
  } else {
    StartBody(*framing, outFraming, scanning, decode ? kind.codings : std::vector<ContentCoding>{},
              out);
  }
}

void HttpStream::OnResponseHead(std::string_view text, ByteBuffer& out) {
  Head head;
  if (!ParseResponseHead(text, head)) return Fail("a malformed response head");
  if (exchange_.requests.empty()) return Fail("a response to no request");
  const Exchange::Request request = exchange_.requests.front();

  std::string scanned;
  scanned.reserve(text.size() + 64);
  char statusLine[32];
  std::snprintf(statusLine, sizeof statusLine, "HTTP/1.1 %03d ", head.status);
  scanned.append(statusLine);
  scanned.append(head.reason);
  scanned.append("\r\n");
  std::string managed;

  if (head.status == 101) {
    if (!request.upgrade) return Fail("101 to a request that asked for no upgrade");
    for (const HeaderField& field : head.fields) {
      if (!EqualsIgnoringCase(field.name, "Alt-Svc")) AppendField(scanned, field.name, field.value);
    }
    // No extension was offered (the request's field was dropped), so none
    // may be taken: its frames could not be read.
    if (request.websocket && head.Field("Sec-WebSocket-Extensions").has_value()) {
      return Fail("a WebSocket extension the client was not let offer");
    }
    EmitHead(std::move(scanned), managed, out);
    exchange_.requests.pop_front();
    exchange_.tunnel = true;
    exchange_.websocket = request.websocket;
    websocket_ = request.websocket;
    StartTunnel();
    return;
  }
  if (head.status < 200) {
    // 100 Continue, 103 Early Hints: the final response follows.
    for (const HeaderField& field : head.fields) {
      if (!EqualsIgnoringCase(field.name, "Alt-Svc")) AppendField(scanned, field.name, field.value);
    }
    EmitHead(std::move(scanned), managed, out);
    return;
  }
  exchange_.requests.pop_front();
  if (request.upgrade) exchange_.upgradeDeclined = true;

  auto framing = ResponseFraming(head, request.head ? "HEAD" : "GET");
  if (!framing.has_value()) return Fail("a response body of unreadable length");
  const bool hasBody = framing->framing != Framing::kNone;
  const BodyKind kind = KindOf(head);
  const bool scanning = bodyScanner_.Active() && hasBody && kind.textual;
  // A text body in a coding the gateway cannot undo would pass unread: the
  // client gets a page saying so instead, and the connection ends.
  const bool empty = framing->framing == Framing::kLength && framing->length == 0;
  if (scanning && !empty && !kind.Readable()) return AnswerRefused(502, out);
  // The body goes to the client decoded when it is scanned, or when the
  // client does not take its codings (the gateway asked for them). One in a
  // coding it cannot undo that is not scanned passes as the server sent it,
  // which no request of the gateway's asked for.
  const bool uncoded = !kind.codings.empty() && kind.Readable() &&
                       ((bodyScanner_.Active() && kind.textual) || !kind.TakenBy(request.accepts));
  const bool decode = uncoded && hasBody && !empty;
  const bool scan = scanning;
  Framing outFraming = framing->framing;
  if (decode) outFraming = request.minorVersion == 1 ? Framing::kChunked : Framing::kUntilClose;

  for (const HeaderField& field : head.fields) {
    if (EqualsIgnoringCase(field.name, "Alt-Svc")) continue;
    if (uncoded && EqualsIgnoringCase(field.name, "Content-Encoding")) continue;
    if (IsFramingField(field.name)) {
      // A response without a body keeps what it says of the body it would
      // have (HEAD, 304), but for the length of a HEAD's coded body: the
      // body itself would come decoded, without a length.
      const bool codedLength = uncoded && request.head;
      if (!hasBody && !codedLength) AppendField(managed, field.name, field.value);
      continue;
    }
    AppendField(scanned, field.name, field.value);
  }
  if (outFraming == Framing::kChunked) AppendField(managed, "Transfer-Encoding", "chunked");
  if (outFraming == Framing::kLength) {
    AppendField(managed, "Content-Length", std::to_string(framing->length));
  }
  if (decode && outFraming == Framing::kUntilClose && framing->framing != Framing::kUntilClose) {
    AppendField(managed, "Connection", "close");
  }
  EmitHead(std::move(scanned), managed, out);
  if (!hasBody) {
    MessageDone(out);
    return;
  }
  StartBody(*framing, outFraming, scan, decode ? kind.codings : std::vector<ContentCoding>{}, out);
}

void HttpStream::StartBody(const BodyFraming& in, Framing out, bool scan,
                           const std::vector<ContentCoding>& decode, ByteBuffer& output) {
  (void)output;
  inFraming_ = in.framing;
  outFraming_ = out;
  left_ = in.length;
  chunkPhase_ = ChunkPhase::kSize;
  chunkLine_ = 0;
  scanBody_ = scan && bodyScanner_.Active();
  bodyScanner_.Restart();
  decoder_ = MakeDecoder(decode, memory_);
  decoderBacklog_ = false;
  decoderEnded_ = false;
  state_ = State::kBody;
}

std::size_t HttpStream::BodyStep(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  if (decoderBacklog_) {
    Payload(nullptr, 0, out);
    if (decoderBacklog_ || verdict_ != Verdict::kGoOn) return 0;
  }
  switch (inFraming_) {
    case Framing::kLength: {
      std::size_t offered = left_ < size ? static_cast<std::size_t>(left_) : size;
      std::size_t taken = Payload(data, offered, out);
      left_ -= taken;
      if (left_ == 0) state_ = State::kBodyEnd;
      return taken;
    }
    case Framing::kChunked:
      return ChunkedStep(data, size, out);
    case Framing::kUntilClose:
      return Payload(data, size, out);
    case Framing::kNone:
      state_ = State::kBodyEnd;
      return 0;
  }
  return 0;
}

std::size_t HttpStream::ChunkedStep(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  std::size_t at = 0;
  while (at < size && state_ == State::kBody && verdict_ == Verdict::kGoOn) {
    const std::uint8_t byte = data[at];
    switch (chunkPhase_) {
      case ChunkPhase::kSize: {
        int digit = filter::HexValue(static_cast<char>(byte));
        if (digit >= 0) {
          if (++chunkLine_ > 15) return Fail("a chunk size too large"), at;
          left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
          ++at;
          break;
        }
        if (chunkLine_ == 0) return Fail("a chunk without a size"), at;
        chunkPhase_ = ChunkPhase::kExtension;
        break;
      }
      case ChunkPhase::kExtension:
        // Extensions are read past, never passed on.
        if (byte == '\n') {
          chunkPhase_ = ChunkPhase::kSizeLf;
          break;
        }
        if ((byte < 0x20 && byte != '\t' && byte != '\r') || ++chunkLine_ > kMaxChunkLine) {
          return Fail("a malformed chunk size line"), at;
        }
        ++at;
        break;
      case ChunkPhase::kSizeLf:
        ++at;
        chunkLine_ = 0;
        if (left_ == 0) {
          chunkPhase_ = ChunkPhase::kTrailer;
          trailerLineEmpty_ = true;
        } else {
          chunkPhase_ = ChunkPhase::kData;
        }
        break;
      case ChunkPhase::kData: {
        std::size_t offered = left_ < size - at ? static_cast<std::size_t>(left_) : size - at;
        std::size_t taken = Payload(data + at, offered, out);
        at += taken;
        left_ -= taken;
        if (left_ == 0) chunkPhase_ = ChunkPhase::kDataCr;
        if (taken < offered) return at;  // out of room
        break;
      }
      case ChunkPhase::kDataCr:
        if (byte == '\r') {
          ++at;
          chunkPhase_ = ChunkPhase::kDataLf;
          break;
        }
        chunkPhase_ = ChunkPhase::kDataLf;
        break;
      case ChunkPhase::kDataLf:
        if (byte != '\n') return Fail("a chunk without its line end"), at;
        ++at;
        chunkPhase_ = ChunkPhase::kSize;
        left_ = 0;
        break;
      case ChunkPhase::kTrailer:
        // Trailer fields are dropped; the body ends at the empty line.
        ++at;
        if (++chunkLine_ > kMaxTrailers) return Fail("trailers over the size limit"), at;
        if (byte == '\n') {
          if (trailerLineEmpty_) {
            state_ = State::kBodyEnd;
            return at;
          }
          trailerLineEmpty_ = true;
        } else if (byte != '\r') {
          trailerLineEmpty_ = false;
        }
        break;
    }
  }
  return at;
}

std::size_t HttpStream::Payload(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  if (decoder_ == nullptr) {
    Deliver(data, size, out);
    return size;
  }
  if (decoderEnded_) return size;  // bytes after the coded stream's end
  const std::uint8_t* input = data;
  std::size_t inputLeft = size;
  std::uint8_t decoded[kDecodeStep];
  decoderBacklog_ = false;
  while (out.Size() < kStreamOutputLimit) {
    std::size_t written = 0;
    BodyDecoder::Result result =
        decoder_->Decode(input, inputLeft, decoded, sizeof decoded, written);
    if (result == BodyDecoder::Result::kError) {
      Fail("a body that does not decode");
      return size;
    }
    if (result == BodyDecoder::Result::kNoMemory) {
      Fail("a coded body that needs more memory than its account may use");
      return size;
    }
    Deliver(decoded, written, out);
    if (result == BodyDecoder::Result::kEnd) {
      decoderEnded_ = true;
      return size;
    }
    if (written < sizeof decoded && inputLeft == 0) return size;
    if (written == 0 && inputLeft > 0 && result == BodyDecoder::Result::kMore) {
      // The decoder took nothing and gave nothing: it needs more than there is.
      return size - inputLeft;
    }
  }
  decoderBacklog_ = true;
  return size - inputLeft;
}

void HttpStream::Deliver(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  if (size == 0) return;
  if (!scanBody_) {
    EmitPayload(data, size, out);
    return;
  }
  bodyScanner_.Feed(data, size, [&](const std::uint8_t* bytes, std::size_t count) {
    EmitPayload(bytes, count, out);
  });
}

void HttpStream::FlushHeld(ByteBuffer& out) {
  if (!Holding()) return;
  if (state_ == State::kTunnel) {
    frames_->FlushHeld(out);
    return;
  }
  bodyScanner_.Flush(
      [&](const std::uint8_t* bytes, std::size_t count) { EmitPayload(bytes, count, out); });
}

void HttpStream::EmitPayload(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  if (size == 0) return;
  if (outFraming_ == Framing::kChunked) {
    char line[24];
    int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.Append(line, static_cast<std::size_t>(length));
    out.Append(data, size);
    out.Append("\r\n", 2);
  } else {
    out.Append(data, size);
  }
}

bool HttpStream::EndBody(ByteBuffer& out) {
  if (decoder_ != nullptr && !decoderEnded_) {
    Payload(nullptr, 0, out);
    if (verdict_ != Verdict::kGoOn) return false;
    if (decoderBacklog_) return false;
    if (!decoderEnded_) {
      Fail("a coded body that ends before its coding does");
      return false;
    }
  }
  if (scanBody_) {
    bodyScanner_.Finish(
        [&](const std::uint8_t* bytes, std::size_t count) { EmitPayload(bytes, count, out); });
  }
  if (bodyScanner_.Disconnect()) {
    Fail("a phrase whose level disconnects");
    return false;
  }
  if (outFraming_ == Framing::kChunked) out.Append("0\r\n\r\n");
  decoder_.reset();
  if (inFraming_ == Framing::kUntilClose || outFraming_ == Framing::kUntilClose) {
    verdict_ = Verdict::kCloseAfterOutput;
    state_ = State::kStopped;
    return false;
  }
  MessageDone(out);
  return true;
}

void HttpStream::MessageDone(ByteBuffer& out) {
  (void)out;
  state_ = State::kHead;
  if (role_ == Role::kRequests && !exchange_.requests.empty() &&
      exchange_.requests.back().upgrade) {
    state_ = State::kAwaitUpgrade;
  }
}

// A response the gateway gives itself in place of the server's, after
// which the connection ends: the block page (403) for a request to a
// refused host (not sent), and the gateway's own pages
// (format/block_page.h) for a request whose hosts disagree (400, not sent)
// and for a response whose body cannot be read (502, its request already
// answered).
void HttpStream::AnswerRefused(int status, ByteBuffer& out) {
  if (status == 403 && !exchange_.requests.front().page.empty()) {
    out.Append(exchange_.requests.front().page.data(), exchange_.requests.front().page.size());
    exchange_.requests.pop_front();
    verdict_ = Verdict::kCloseAfterOutput;
    state_ = State::kStopped;
    return;
  }
  if (status == 403) {
    // No page to give (findings that make none): a short one of its own.
    static constexpr char kRefused[] =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 36\r\n"
        "Connection: close\r\n\r\nThis host is refused by the filter.\n";
    out.Append(kRefused, sizeof kRefused - 1);
  } else {
    filter::GatewayPageFacts facts;
    facts.kind = status == 400 ? filter::GatewayPageKind::kHostsDisagree
                               : filter::GatewayPageKind::kUnreadable;
    char page[filter::kBlockPageCapacity];
    out.Append(page, filter::WriteGatewayPage(facts, page, sizeof page));
  }
  if (status != 502) exchange_.requests.pop_front();
  verdict_ = Verdict::kCloseAfterOutput;
  state_ = State::kStopped;
}

void HttpStream::StartTunnel() {
  bodyScanner_.Restart();
  if (websocket_) frames_ = std::make_unique<WebSocketFrames>(image_, findings_);
  state_ = State::kTunnel;
}

std::size_t HttpStream::TunnelStep(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  std::size_t room = kStreamOutputLimit - out.Size();
  if (size > room) size = room;
  if (!websocket_) {
    std::uint8_t* at = out.Reserve(size);
    std::memcpy(at, data, size);
    bodyScanner_.ScanInPlace(at, size);
    out.Commit(size);
    if (bodyScanner_.Disconnect()) Fail("a phrase whose level disconnects");
    return size;
  }
  const std::size_t taken = frames_->Feed(data, size, out);
  if (frames_->Problem() != nullptr) {
    Fail(frames_->Problem());
  } else if (frames_->Disconnect()) {
    Fail("a phrase whose level disconnects");
  }
  return taken;
}

}  // namespace lumarkin::gateway
