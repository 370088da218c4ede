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

class RequestListener : public HttpListener {
 public:
  RequestListener(const ImageView& image, const std::uint8_t* data, std::uint8_t* out,
                  Inspection& inspection)
      : image_(image), data_(data), out_(out), inspection_(inspection) {}

  void Host(Span name) override {
    HostHit(image_, data_ + name.offset, name.length, inspection_, true);
  }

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

// The received bytes of an HTTP layer between the response reader's
// untouched spans, scanned for phrases; the untouched ones passed over. A
// body not to change also ends the text before it: the scan after it starts
// afresh.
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

// The response reader's state moved over bytes that no phrase is looked
// for in.
class NoResponseText : public HttpResponseListener {};

// Scans received bytes from the phrase state `state`, the responses of an
// HTTP layer read from `response` (which moves on); the phrase state after.
std::uint32_t ScanReceived(const ImageView& image, bool http, HttpResponseState& response,
                           const HttpState& requests, std::uint32_t state, const std::uint8_t* data,
                           std::size_t size, std::uint8_t* out, Inspection& inspection) {
  if (!http || HttpResponsesDone(response)) {
    return ScanPhrases(image, state, data, size, out, inspection);
  }
  ResponseText text(image, state, data, out, inspection);
  ReadHttpResponses(response, requests, data, size, text);
  return text.Finish(size);
}

}  // namespace

void InspectSend(const ImageView& image, bool rawLayer, SendSide& side, std::uint8_t& protocol,
                 const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                 Inspection& inspection) {
  if (size == 0) return;
  auto current = static_cast<Protocol>(protocol);
  if (current == Protocol::kTls) return;
  // Only a fresh layer's first bytes can open HTTP; any later send may still
  // start TLS (after a STARTTLS), which its record header tells.
  Opening opening = Opening::kOther;
  if (current == Protocol::kFresh) {
    opening = ClassifyOpening(data, size);
  } else if (size >= 3 && data[0] == 0x16 && data[1] == 0x03 && data[2] <= 0x04) {
    opening = Opening::kTls;
  }
  if (rawLayer && opening == Opening::kTls) {
    // A ClientHello, at the start or after a STARTTLS: from here on the
    // layer carries cipher text.
    protocol = static_cast<std::uint8_t>(Protocol::kTls);
    Span name;
    if (!inspection.serverNameElsewhere && FindServerName(data, size, &name)) {
      HostHit(image, data + name.offset, name.length, inspection, false);
      inspection.byServerName = inspection.refuse;
    }
    return;
  }
  if (current == Protocol::kFresh) {
    if (opening == Opening::kHttp) current = Protocol::kHttp;
    if (opening == Opening::kOther) current = Protocol::kOther;
    protocol = static_cast<std::uint8_t>(current);
  }
  if (current == Protocol::kHttp && !HttpDone(side.http)) {
    RequestListener listener(image, data, out, inspection);
    ReadHttpRequests(side.http, data, size, listener);
  }
  if (current == Protocol::kNntp && image.ScansNewsGroups()) {
    CommandListener listener(image, data, out, inspection);
    ReadNntpCommands(side.nntp, data, size, listener);
  }
  if (image.ScansPhrases())
    side.phrase = ScanPhrases(image, side.phrase, data, size, out, inspection);
}

void InspectReceiveBytes(const ImageView& image, bool rawLayer, Layer& layer, std::uint8_t* data,
                         std::size_t size, bool peek, bool (*mayChange)(void*), void* context,
                         Inspection& inspection, std::size_t* holdFrom, std::size_t holdLimit) {
  if (holdFrom != nullptr) *holdFrom = size;
  if (size == 0) return;
  auto protocol = static_cast<Protocol>(layer.protocol.load(std::memory_order_relaxed));
  if (rawLayer && protocol == Protocol::kTls) return;
  if (!peek && layer.receivedAny.load(std::memory_order_relaxed) == 0) {
    layer.receivedAny.store(1, std::memory_order_relaxed);
    if (protocol == Protocol::kFresh && layer.sentAny.load(std::memory_order_relaxed) == 0 &&
        IsNntpGreeting(data, size)) {
      layer.protocol.store(static_cast<std::uint8_t>(Protocol::kNntp), std::memory_order_relaxed);
    }
  }
  // An HTTP layer's responses are followed even with no phrases to look
  // for, so that the reader knows where it is when an image brings some.
  // Which requests were HEAD or CONNECT it takes from the layer's send state
  // as the last send left it: a request is recorded before its answer can
  // come, unless another thread reads that answer while the send is still
  // in its call (the answer is then taken for one with a body).
  bool http = protocol == Protocol::kHttp;
  if (!image.ScansPhrases()) {
    if (http && !peek && !HttpResponsesDone(layer.response)) {
      NoResponseText none;
      ReadHttpResponses(layer.response, layer.send.http, data, size, none);
    }
    return;
  }
  // A first pass decides; the buffer is only changed once the descriptor is
  // known to be the socket still.
  std::uint32_t state = layer.receivePhrase.load(std::memory_order_relaxed);
  HttpResponseState response = layer.response;
  Inspection decided;
  std::uint32_t next =
      ScanReceived(image, http, response, layer.send.http, state, data, size, nullptr, decided);
  // The bytes a match could still complete from wait for what follows:
  // only those before them are taken now.
  if (holdFrom != nullptr && !peek && decided.openFrom < size &&
      size - decided.openFrom <= holdLimit) {
    *holdFrom = decided.openFrom;
    size = decided.openFrom;
    if (size == 0) return;
    response = layer.response;
    decided = Inspection();
    next =
        ScanReceived(image, http, response, layer.send.http, state, data, size, nullptr, decided);
  }
  if (decided.findingCount > 0 || decided.changed || decided.refuse) {
    if (!mayChange(context)) return;
    response = layer.response;
    next =
        ScanReceived(image, http, response, layer.send.http, state, data, size, data, inspection);
  }
  if (!peek) {
    layer.receivePhrase.store(next, std::memory_order_relaxed);
    layer.response = response;
  }
}

}  // namespace lumarkin::winsock
