// What the sockets module does to a connection's data (inspection.h).
#include "winsock/inspection.h"

#include <cstring>

#include "winsock/host_lists.h"
#include "winsock/schedules.h"

namespace lumarkin::winsock {
namespace {

using filter::EntryRecord;
using filter::ImageView;

// The "Accept-Encoding" value that asks for bodies as they are. A value too
// short to hold it becomes blanks: an empty Accept-Encoding asks for no
// encoding at all (RFC 9110, 12.5.3), and blanks around a value are no part
// of it.
constexpr char kIdentity[] = "identity";

void AddFinding(Inspection& inspection, std::uint16_t entry, const std::uint8_t* seen,
                std::size_t length) {
  for (int i = 0; i < inspection.findingCount; ++i) {
    if (inspection.findings[i].entry == entry) return;
  }
  if (inspection.findingCount == static_cast<int>(sizeof inspection.findings / sizeof(Finding)))
    return;
  Finding& finding = inspection.findings[inspection.findingCount++];
  finding.entry = entry;
  if (length > sizeof finding.seen) length = sizeof finding.seen;
  finding.seenLength = static_cast<std::uint8_t>(length);
  if (length > 0) std::memcpy(finding.seen, seen, length);
}

// Masks found in one buffer, applied once the buffer is scanned, so that
// every match's start is found in the bytes as they came.
class Masks {
 public:
  explicit Masks(std::uint8_t* out) : out_(out) {}
  ~Masks() { Flush(); }
  void Add(std::size_t start, std::size_t end) {
    if (out_ == nullptr || end <= start) return;
    if (count_ == kCapacity) Flush();
    ranges_[count_][0] = start;
    ranges_[count_][1] = end;
    ++count_;
  }
  void Flush() {
    for (int i = 0; i < count_; ++i) {
      std::memset(out_ + ranges_[i][0], '*', ranges_[i][1] - ranges_[i][0]);
    }
    count_ = 0;
  }

 private:
  static constexpr int kCapacity = 32;
  std::uint8_t* out_;
  std::size_t ranges_[kCapacity][2];
  int count_ = 0;
};

// The pieces of text scanned before in the same buffer, between the
// framing of a chunked body: a match may begin in one and end in a later
// one (when bytes held back at a pause come again with what follows).
class EarlierText {
 public:
  EarlierText(const std::uint8_t* data, std::uint8_t* out) : data_(data), out_(out) {}
  void Add(std::size_t start, std::size_t end) {
    if (end <= start) return;
    if (count_ == kPieces) {
      for (int i = 1; i < kPieces; ++i) pieces_[i - 1] = pieces_[i];
      --count_;
    }
    pieces_[count_++] = {start, end};
  }
  void Forget() { count_ = 0; }
  // Masks the part of a match that ends at `end` of `piece` (its first
  // `end` bytes scanned) and begins in the pieces before; true when it did.
  bool MaskBefore(const filter::PhraseMatcher& matcher, std::uint32_t pattern,
                  const std::uint8_t* piece, std::size_t end, bool change) {
    if (count_ == 0 || end > kSpan) return false;
    // The earlier pieces' last bytes, then the piece up to the match's end.
    std::uint8_t joined[2 * kSpan];
    std::size_t earlier = 0;
    int first = count_;
    while (first > 0 && earlier < kSpan) {
      --first;
      earlier += pieces_[first].end - pieces_[first].start;
    }
    std::size_t skip = earlier > kSpan ? earlier - kSpan : 0;
    std::size_t length = 0;
    for (int i = first; i < count_; ++i) {
      for (std::size_t at = pieces_[i].start; at < pieces_[i].end; ++at) {
        if (skip > 0) {
          --skip;
          continue;
        }
        joined[length++] = data_[at];
      }
    }
    const std::size_t before = length;
    std::memcpy(joined + length, piece, end);
    length += end;
    std::size_t start = matcher.MatchStart(pattern, joined, length);
    if (start >= before) return false;
    if (change && out_ != nullptr) {
      // From the match's start to the end of the earlier pieces, in the
      // buffer's own places.
      std::size_t left = before - start;
      for (int i = count_ - 1; i >= 0 && left > 0; --i) {
        std::size_t span = pieces_[i].end - pieces_[i].start;
        std::size_t take = span < left ? span : left;
        std::memset(out_ + pieces_[i].end - take, '*', take);
        left -= take;
      }
    }
    return true;
  }

 private:
  static constexpr int kPieces = 8;
  static constexpr std::size_t kSpan = 256;
  struct Piece {
    std::size_t start, end;
  };
  const std::uint8_t* data_;
  std::uint8_t* out_;
  Piece pieces_[kPieces];
  int count_ = 0;
};

// Runs the phrase automaton over data from `state`, masking and noting
// what the entries' actions ask for. `at`: where data lies in the buffer
// the inspection is of (for Inspection::openFrom); `earlier`: the text
// before it in that buffer, when it is in pieces.
std::uint32_t ScanPhrases(const ImageView& image, std::uint32_t state, const std::uint8_t* data,
                          std::size_t size, std::uint8_t* out, Inspection& inspection,
                          std::size_t at = 0, EarlierText* earlier = nullptr) {
  const filter::PhraseMatcher& matcher = image.Phrases();
  const std::uint32_t from = state;
  Masks masks(out);
  // A match whose start is not within data may have begun in the earlier
  // pieces: masked there too.
  auto maskEarlier = [&](std::uint32_t pattern, std::size_t start, std::size_t end, bool censor) {
    if (start != 0 || earlier == nullptr) return;
    if (earlier->MaskBefore(matcher, pattern, data, end, censor) && censor) {
      inspection.changed = true;
    }
  };
  state = matcher.Scan(state, data, size, [&](std::uint32_t pattern, std::size_t end) {
    const EntryRecord& entry = image.PhraseEntry(pattern);
    if (!InForce(image, entry)) return;
    std::size_t start = matcher.MatchStart(pattern, data, end);
    AddFinding(inspection, image.PhraseEntryIndex(pattern), data + start, end - start);
    const bool censor = (entry.actions & filter::kActionCensor) != 0;
    maskEarlier(pattern, start, end, censor);
    if (censor) {
      masks.Add(start, end);
      inspection.changed = true;
    }
    if ((entry.actions & filter::kActionDisconnect) != 0) inspection.refuse = true;
  });
  // Where what is still open began: a second run, only when something is.
  if (matcher.Quiet(state)) {
    inspection.openFrom = Inspection::kNoneOpen;
  } else if (std::size_t open = matcher.PartialFrom(from, data, size); open <= size) {
    inspection.openFrom = at + open;
  }
  // A match that the next byte would confirm is masked now, while it is at
  // hand; it is reported when confirmed.
  matcher.Pending(state, [&](std::uint32_t pattern) {
    const EntryRecord& entry = image.PhraseEntry(pattern);
    if ((entry.actions & filter::kActionCensor) == 0 || !InForce(image, entry)) return;
    std::size_t start = matcher.MatchStart(pattern, data, size);
    maskEarlier(pattern, start, size, true);
    masks.Add(start, size);
    inspection.changed = true;
  });
  return state;
}

// The first refused host of an HTTP request, for the block page.
void NoteRefusedHost(Inspection& inspection, const std::uint8_t* name, std::size_t length,
                     std::uint8_t level, const ListedHit* listed) {
  Inspection::RefusedHost& refused = inspection.refusedHost;
  if (refused.name != nullptr) return;
  refused.name = name;
  refused.length = length;
  refused.level = listed != nullptr ? listed->level : level;
  refused.listLength = listed != nullptr ? listed->nameLength : 0;
  if (refused.listLength > 0) std::memcpy(refused.list, listed->name, refused.listLength);
}

// Judges a host named in the data (host_lists.h): an entry's hit is noted
// for the connection's report, a list's is reported by the judging; a
// refused name of an HTTP request (`request`) is kept for the block page.
void HostHit(const ImageView& image, const std::uint8_t* name, std::size_t length,
             Inspection& inspection, bool request) {
  std::size_t kept = length < kNamedHostBytes ? length : kNamedHostBytes;
  std::memcpy(inspection.namedHost, name + (length - kept), kept);
  inspection.namedHostLength = static_cast<std::uint8_t>(kept);
  ListedHit listed;
  const filter::HostVerdict verdict =
      JudgeHostName(image, reinterpret_cast<const char*>(name), length, &listed);
  if (verdict.by == filter::HostVerdict::kEntry) {
    AddFinding(inspection, static_cast<std::uint16_t>(verdict.entry), name, length);
  }
  if (verdict.refused) {
    inspection.refuse = true;
    if (request) {
      NoteRefusedHost(inspection, name, length, verdict.level,
                      verdict.by == filter::HostVerdict::kList ? &listed : nullptr);
    }
  }
}

// The bytes of a layer between a reader's untouched spans, scanned for
// phrases; the untouched ones passed over. A body not to change also ends
// the text before it (as does the end of a WebSocket message): the scan
// after it starts afresh.
class ResponseText : public HttpResponseListener {
 public:
  ResponseText(const ImageView& image, std::uint32_t state, const std::uint8_t* data,
               std::uint8_t* out, Inspection& inspection)
      : image_(image),
        state_(state),
        data_(data),
        out_(out),
        inspection_(inspection),
        earlier_(data, out) {}

  void Untouched(Span span, bool content) override {
    Scan(span.offset);
    cursor_ = span.offset + span.length;
    if (content) {
      state_ = image_.Phrases().Start();
      inspection_.openFrom = Inspection::kNoneOpen;
      earlier_.Forget();
    }
  }

  std::uint32_t Finish(std::size_t size) {
    Scan(size);
    return state_;
  }

  // Text of a WebSocket message at [span) of the data, masked by `key`
  // from its byte `turn` (nullptr: as it is).
  void MaskedText(Span span, const std::uint8_t* key, std::uint64_t turn) {
    Scan(span.offset);
    cursor_ = span.offset;
    if (key == nullptr) {
      Scan(span.offset + span.length);
      return;
    }
    // Read without the mask, in pieces; a match is masked in the bytes as
    // they go, with the mask put back.
    std::uint8_t plain[256];
    std::size_t done = 0;
    while (done < span.length) {
      std::size_t piece = span.length - done < sizeof plain ? span.length - done : sizeof plain;
      const std::size_t at = span.offset + done;
      for (std::size_t i = 0; i < piece; ++i) plain[i] = data_[at + i] ^ key[(turn + done + i) % 4];
      std::uint8_t changed[sizeof plain];
      std::memcpy(changed, plain, piece);
      state_ = ScanPhrases(image_, state_, plain, piece, out_ == nullptr ? nullptr : changed,
                           inspection_, at);
      if (out_ != nullptr) {
        for (std::size_t i = 0; i < piece; ++i) {
          if (changed[i] != plain[i]) out_[at + i] = changed[i] ^ key[(turn + done + i) % 4];
        }
      }
      done += piece;
    }
    cursor_ = span.offset + span.length;
    earlier_.Forget();
  }

  // A message ended: what follows is read afresh.
  void MessageEnd(std::size_t at) {
    Scan(at);
    cursor_ = at;
    state_ = image_.Phrases().Start();
    inspection_.openFrom = Inspection::kNoneOpen;
    earlier_.Forget();
  }

 private:
  void Scan(std::size_t end) {
    if (end <= cursor_) return;
    state_ =
        ScanPhrases(image_, state_, data_ + cursor_, end - cursor_,
                    out_ == nullptr ? nullptr : out_ + cursor_, inspection_, cursor_, &earlier_);
    earlier_.Add(cursor_, end);
  }

  const ImageView& image_;
  std::uint32_t state_;
  const std::uint8_t* data_;
  std::uint8_t* out_;
  Inspection& inspection_;
  EarlierText earlier_;
  std::size_t cursor_ = 0;
};

class RequestListener : public HttpListener {
 public:
  RequestListener(const ImageView& image, const std::uint8_t* data, std::uint8_t* out,
                  Inspection& inspection)
      : image_(image), data_(data), out_(out), inspection_(inspection) {}

  void Host(const std::uint8_t* name, std::size_t length) override {
    HostHit(image_, name, length, inspection_, true);
  }
  void Path(const std::uint8_t* path, std::size_t length) override {
    std::size_t kept = length < kNamedPathBytes ? length : kNamedPathBytes;
    std::memcpy(inspection_.namedPath, path, kept);
    inspection_.namedPathLength = static_cast<std::uint8_t>(kept);
  }
  void Untouched(Span span) override {
    if (text_ != nullptr) text_->Untouched(span, true);
  }
  // Scans the text of the request stream between the untouched spans.
  void ScanText(ResponseText* text) { text_ = text; }

  void AcceptEncoding(Span, Span value) override {
    if (!image_.ScansPhrases()) return;
    bool identity = value.length == sizeof kIdentity - 1 &&
                    std::memcmp(data_ + value.offset, kIdentity, value.length) == 0;
    if (identity || value.length == 0) return;
    inspection_.changed = true;
    if (out_ == nullptr) return;
    std::memset(out_ + value.offset, ' ', value.length);
    if (value.length >= sizeof kIdentity - 1) {
      std::memcpy(out_ + value.offset, kIdentity, sizeof kIdentity - 1);
    }
  }

 private:
  const ImageView& image_;
  const std::uint8_t* data_;
  std::uint8_t* out_;
  Inspection& inspection_;
  ResponseText* text_ = nullptr;
};

class CommandListener : public NntpListener {
 public:
  CommandListener(const ImageView& image, const std::uint8_t* data, std::uint8_t* out,
                  Inspection& inspection)
      : image_(image), data_(data), out_(out), inspection_(inspection) {}

  void Group(Span name) override {
    int entry = image_.FindGroup(reinterpret_cast<const char*>(data_ + name.offset), name.length);
    if (entry < 0 || !InForce(image_, entry)) return;
    AddFinding(inspection_, static_cast<std::uint16_t>(entry), data_ + name.offset, name.length);
    std::uint16_t actions = image_.Entry(static_cast<std::uint32_t>(entry)).actions;
    if ((actions & filter::kActionDisconnect) != 0) inspection_.refuse = true;
    if ((actions & filter::kActionCensor) == 0) return;
    inspection_.changed = true;
    if (out_ == nullptr) return;
    for (std::size_t i = 0; i < name.length; ++i) {
      if (out_[name.offset + i] != '.') out_[name.offset + i] = 'x';
    }
  }

 private:
  const ImageView& image_;
  const std::uint8_t* data_;
  std::uint8_t* out_;
  Inspection& inspection_;
};

// The response reader's state moved over bytes that no phrase is looked
// for in.
class NoResponseText : public HttpResponseListener {};
class NoRequestHeard : public HttpListener {};

// A WebSocket reader's reports on data at `base` of the buffer, to the text
// scan of the whole buffer (or to none). A message's end resets the scan
// where the message's last bytes end.
class FrameText : public WebSocketListener {
 public:
  FrameText(ResponseText* text, std::size_t base) : text_(text), base_(base), end_(base) {}
  void Untouched(Span span) override {
    end_ = base_ + span.offset + span.length;
    if (text_ != nullptr) text_->Untouched({base_ + span.offset, span.length}, false);
  }
  void Text(Span span, const std::uint8_t* key, std::uint64_t turn) override {
    end_ = base_ + span.offset + span.length;
    if (text_ != nullptr) text_->MaskedText({base_ + span.offset, span.length}, key, turn);
  }
  void MessageEnd() override {
    if (text_ != nullptr) text_->MessageEnd(end_);
  }

 private:
  ResponseText* text_;
  std::size_t base_;
  std::size_t end_;
};

// Reads WebSocket frames in data[from, size) into `text` (nullptr: only the
// state moves on); where the message in hand began, as ReadResult's
// messageFrom, in the buffer's places.
std::size_t ReadFrames(WebSocketState& frames, const std::uint8_t* data, std::size_t from,
                       std::size_t size, ResponseText* text) {
  if (from >= size) return kMessageEnded;
  FrameText listener(text, from);
  ReadResult read = ReadWebSocket(frames, data + from, size - from, listener);
  return read.messageFrom == kMessageEnded ? kMessageEnded : from + read.messageFrom;
}

// The layer states that received bytes move on, copied so that a pass over
// the data can be made again from the same start.
struct ReceiveStates {
  std::uint32_t phrase;
  HttpResponseState response;
  WebSocketState frames;
};

// Scans received bytes of a readable protocol from `states` (which move
// on); where the message in hand began when the bytes end inside one
// (kMessageEnded when they end at a message's end).
std::size_t ScanReceived(const ImageView& image, Protocol protocol, ReceiveStates& states,
                         const HttpState& requests, const std::uint8_t* data, std::size_t size,
                         std::uint8_t* out, Inspection& inspection) {
  if (IsLineProtocol(protocol)) {
    states.phrase = ScanPhrases(image, states.phrase, data, size, out, inspection);
    // A line protocol's message is its line: only the last line may go on.
    std::size_t lineStart = size;
    while (lineStart > 0 && data[lineStart - 1] != '\n') --lineStart;
    return lineStart < size ? lineStart : kMessageEnded;
  }
  ResponseText text(image, states.phrase, data, out, inspection);
  std::size_t from = 0;
  std::size_t messageFrom = kMessageEnded;
  if (protocol == Protocol::kHttp) {
    if (HttpResponsesDone(states.response) && !HttpBecameWebSocket(states.response)) {
      return kMessageEnded;  // no HTTP any more: not read
    }
    if (!HttpBecameWebSocket(states.response)) {
      ReadResult read = ReadHttpResponses(states.response, requests, data, size, text);
      states.phrase = text.Finish(read.read);
      messageFrom = read.messageFrom;
      if (!HttpBecameWebSocket(states.response)) return messageFrom;
      from = read.read;
      // A 101 has ended the response: the frames start afresh.
      text.MessageEnd(from);
    }
  }
  messageFrom = ReadFrames(states.frames, data, from, size, &text);
  states.phrase = text.Finish(size);
  return messageFrom;
}

// Reads received bytes of an HTTP layer when no phrase is looked for, so
// that the readers know where they are when an image brings some.
void FollowReceived(Protocol protocol, ReceiveStates& states, const HttpState& requests,
                    const std::uint8_t* data, std::size_t size) {
  std::size_t from = 0;
  if (protocol == Protocol::kHttp && !HttpResponsesDone(states.response)) {
    NoResponseText none;
    from = ReadHttpResponses(states.response, requests, data, size, none).read;
  }
  if (HttpBecameWebSocket(states.response)) ReadFrames(states.frames, data, from, size, nullptr);
}

// Whether a layer of this protocol is read for phrases.
bool Readable(Protocol protocol) {
  return protocol == Protocol::kHttp || protocol == Protocol::kWebSocket ||
         IsLineProtocol(protocol);
}

}  // namespace

void InspectSend(const ImageView& image, bool rawLayer, SendSide& side, std::uint8_t& protocol,
                 const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                 Inspection& inspection) {
  if (size == 0) return;
  auto current = static_cast<Protocol>(protocol);
  if (current == Protocol::kTls) return;
  if (rawLayer && ClassifyOpening(data, size) == Opening::kTls) {
    // A ClientHello, at the start, after a STARTTLS or inside a tunnel: from
    // here on the layer carries cipher text.
    protocol = static_cast<std::uint8_t>(Protocol::kTls);
    Span name;
    if (!inspection.serverNameElsewhere && FindServerName(data, size, &name)) {
      HostHit(image, data + name.offset, name.length, inspection, false);
      inspection.byServerName = inspection.refuse;
    }
    return;
  }
  if (current == Protocol::kFresh || current == Protocol::kSmtpGreeted) {
    // The opening is judged on what the layer sent so far: bytes too few to
    // tell were kept by the request reader as the start of a line.
    std::uint8_t opening[32];
    std::size_t length = 0;
    if (side.http.lineStarted != 0 && side.http.lineCut == 0) {
      length = side.http.lineKept < 16 ? side.http.lineKept : 16;
      std::memcpy(opening, side.http.line, length);
    }
    std::size_t more = size < sizeof opening - length ? size : sizeof opening - length;
    std::memcpy(opening + length, data, more);
    Protocol opened = ClientOpening(opening, length + more, current == Protocol::kSmtpGreeted);
    if (opened == Protocol::kTls) opened = Protocol::kOther;  // TLS inside TLS: not read
    if (opened == Protocol::kFresh) {
      // Too few bytes to tell: kept, so that the request line they may
      // begin is read whole.
      NoRequestHeard none;
      ReadHttpRequests(side.http, data, size, none);
      return;
    }
    current = opened;
    protocol = static_cast<std::uint8_t>(current);
  }
  if (!Readable(current)) return;
  const bool phrases = image.ScansPhrases();
  ResponseText text(image, side.phrase, data, out, inspection);
  if (current == Protocol::kHttp) {
    if (HttpDone(side.http)) return;  // past HTTP (a tunnel, an upgrade): not read
    RequestListener listener(image, data, out, inspection);
    if (phrases) listener.ScanText(&text);
    std::size_t read = ReadHttpRequests(side.http, data, size, listener);
    if (phrases) side.phrase = text.Finish(read);
    return;
  }
  if (current == Protocol::kWebSocket) {
    ReadFrames(side.webSocket, data, 0, size, phrases ? &text : nullptr);
    if (phrases) side.phrase = text.Finish(size);
    return;
  }
  if (current == Protocol::kNntp && image.ScansNewsGroups()) {
    CommandListener listener(image, data, out, inspection);
    ReadNntpCommands(side.nntp, data, size, listener);
  }
  if (phrases) side.phrase = ScanPhrases(image, side.phrase, data, size, out, inspection);
}

void InspectReceiveBytes(const ImageView& image, bool rawLayer, Layer& layer, std::uint8_t* data,
                         std::size_t size, bool peek, bool (*mayChange)(void*), void* context,
                         Inspection& inspection, std::size_t* holdFrom, std::size_t holdLimit) {
  if (holdFrom != nullptr) *holdFrom = size;
  if (size == 0) return;
  auto protocol = static_cast<Protocol>(layer.protocol.load(std::memory_order_relaxed));
  if (rawLayer && protocol == Protocol::kTls) return;
  if (!peek) layer.receivedAny.store(1, std::memory_order_relaxed);
  if (protocol == Protocol::kFresh && layer.sentAny.load(std::memory_order_relaxed) == 0) {
    // The server speaks first: its greeting says what the layer carries.
    Protocol opened = ServerOpening(data, size);
    if (opened == Protocol::kFresh) return;  // too few bytes to tell: not read
    if (!peek) layer.protocol.store(static_cast<std::uint8_t>(opened), std::memory_order_relaxed);
    protocol = opened;
  }
  if (!Readable(protocol)) return;
  ReceiveStates states{layer.receivePhrase.load(std::memory_order_relaxed), layer.response,
                       layer.receivedFrames};
  const HttpState& requests = layer.send.http;
  // An HTTP layer's responses are followed even with no phrases to look
  // for, so that the reader knows where it is when an image brings some.
  // Which requests were HEAD, CONNECT or a WebSocket's it takes from the
  // layer's send state as the last send left it: a request is recorded
  // before its answer can come, unless another thread reads that answer
  // while the send is still in its call (the answer is then taken for one
  // with a body).
  if (!image.ScansPhrases()) {
    if (!peek) {
      FollowReceived(protocol, states, requests, data, size);
      layer.response = states.response;
      layer.receivedFrames = states.frames;
    }
    return;
  }
  // A first pass decides; the buffer is only changed once the descriptor is
  // known to be the socket still.
  ReceiveStates start = states;
  Inspection decided;
  std::size_t messageFrom =
      ScanReceived(image, protocol, states, requests, data, size, nullptr, decided);
  // The bytes a match could still complete from wait for what follows, when
  // the message they are in goes on: only those before them are taken now.
  if (holdFrom != nullptr && !peek && decided.openFrom < size &&
      size - decided.openFrom <= holdLimit && messageFrom != kMessageEnded &&
      decided.openFrom >= messageFrom) {
    *holdFrom = decided.openFrom;
    size = decided.openFrom;
    if (size == 0) return;
    states = start;
    decided = Inspection();
    ScanReceived(image, protocol, states, requests, data, size, nullptr, decided);
  }
  if (decided.findingCount > 0 || decided.changed || decided.refuse) {
    if (!mayChange(context)) return;
    states = start;
    ScanReceived(image, protocol, states, requests, data, size, data, inspection);
  }
  if (!peek) {
    layer.receivePhrase.store(states.phrase, std::memory_order_relaxed);
    layer.response = states.response;
    layer.receivedFrames = states.frames;
    if (protocol == Protocol::kHttp && HttpBecameWebSocket(states.response)) {
      layer.protocol.store(static_cast<std::uint8_t>(Protocol::kWebSocket),
                           std::memory_order_relaxed);
    }
  }
}

}  // namespace lumarkin::winsock
