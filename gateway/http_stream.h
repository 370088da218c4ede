// One direction of an HTTP/1.1 connection through the gateway: the client's
// requests on their way to the server, or the server's responses on their
// way to the client. A stream takes the plain text that arrived, in pieces
// of any size, and writes what is to go on: heads written anew, bodies
// unframed, decoded, scanned and framed again.
//
// What it changes:
//  - requests: Accept-Encoding asks for every coding the gateway decodes
//    (gzip, deflate, br, zstd: what crosses the network stays compressed),
//    or for "identity" when the request asks for a range (a range of a
//    coded body cannot be decoded); what the client itself takes is noted
//    for its response; Sec-WebSocket-Extensions
//    is dropped (so that no permessage-deflate is agreed and WebSocket
//    frames stay plain); a request whose Host (or absolute target) names a
//    host the image refuses is not sent: the client gets the block page
//    (403, format/block_page.h) once the responses before it are through,
//    and the connection ends; so does a
//    request with two Host fields, or whose Host names another host than
//    its absolute target, with 400;
//  - responses: Alt-Svc is dropped (no QUIC next time);
//  - both: a text body in gzip, deflate, Brotli or zstd (or several of them
//    stacked) is decoded and sent chunked, without Content-Encoding and
//    Content-Length; a text body in any other coding (one of a dictionary,
//    one the gateway does not know) cannot be scanned and is refused: a
//    response is answered 502 in its place, a request ends the connection.
//    A response body that is not scanned (a picture, a download) keeps its
//    codings when the client takes each of them, and is decoded otherwise:
//    a client never gets a coding it did not ask for. A response without a
//    body (HEAD, 304) loses the Content-Encoding its body would have lost
//    (and, for HEAD, the coded length).
//    Which bodies are text is the one rule of format/content_kind.h, the
//    sockets module's too: an attachment, and a body any of whose types is
//    not text (a picture, an archive, an application/ type it does not
//    name), in any of its Content-Type fields, is never scanned; phrases
//    in heads and in text bodies are masked as the entries' levels say; an
//    entry that disconnects ends the connection.
// After "101 Switching Protocols" the bytes go both ways scanned: WebSocket
// frames by their messages and control frames (gateway/websocket_frames.h:
// a message's fragments are one text, its frames written anew; a frame of
// an extension, with an RSV bit, ends the connection), any other protocol
// as it comes.
//
// Pipelining: the requests stream notes each request it sends (a HEAD
// request's response has no body; an upgrade waits for its answer) in the
// connection's Exchange, which the responses stream reads in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "format/image_view.h"
#include "gateway/buffer.h"
#include "gateway/http_decode.h"
#include "gateway/http_head.h"
#include "gateway/http_scan.h"
#include "gateway/websocket_frames.h"

namespace lumarkin::gateway {

// A stream stops taking input once its output holds this much.
inline constexpr std::size_t kStreamOutputLimit = 256 * 1024;
// Requests sent and not yet answered, at most.
inline constexpr std::size_t kMaxRequestsInFlight = 32;

struct Exchange {
  struct Request {
    bool head = false;       // HEAD: its response has no body
    bool upgrade = false;    // asks to switch protocols
    bool websocket = false;  // ... to WebSocket
    int refused = 0;         // not sent: answered with this status (403, 400)
    std::string page = {};   // the response that answers a refused host (403)
    int minorVersion = 1;
    CodingSet accepts = 0;  // the codings the client takes (its Accept-Encoding)
  };
  std::deque<Request> requests;
  bool tunnel = false;           // 101 came: both ways pass bytes now
  bool websocket = false;        // ... as WebSocket frames
  bool upgradeDeclined = false;  // the upgrade got a final answer instead
};

class HttpStream {
 public:
  enum class Role { kRequests, kResponses };
  enum class Verdict {
    kGoOn,
    kCloseAfterOutput,  // the connection ends once the output is written
    kAbort,             // the connection ends now; nothing more goes out
  };

  // `image` (may be null: nothing is scanned or refused) must outlive the
  // stream; `findings` hears of every entry hit; `memory` (may be null: no
  // limit), which must outlive it too, grants its decoders' memory.
  HttpStream(Role role, Exchange& exchange, const filter::ImageView* image, FindingSink* findings,
             DecoderMemory* memory = nullptr);
  ~HttpStream();

  // Takes bytes from data[0, size), appending to `out` what is to go on;
  // returns how many it took. It takes less when `out` reaches
  // kStreamOutputLimit, while it waits for the other direction, or once it
  // has a verdict.
  std::size_t Feed(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  // The source ended cleanly (after what Feed took). A body that runs to
  // the close ends here; any other message cut short aborts.
  void Finish(ByteBuffer& out);
  // True while the stream has output to make without more input (a
  // decoder's backlog, a 403 to give): call Feed(nullptr, 0, out).
  bool Busy() const;
  Verdict GetVerdict() const { return verdict_; }
  const std::string& Problem() const { return problem_; }
  bool InTunnel() const { return state_ == State::kTunnel; }
  // Bytes of a body or a WebSocket message held back by the phrase scanner,
  // and sending them now.
  bool Holding() const {
    if (state_ == State::kTunnel && frames_ != nullptr) return frames_->Holding();
    return state_ == State::kBody && bodyScanner_.Held() > 0;
  }
  void FlushHeld(ByteBuffer& out);
  // Gives back memory an idle stream holds.
  void Trim();
  // How many of the next bytes go on exactly as they come (a body neither
  // decoded, scanned nor framed anew): the caller may put them in the
  // output itself and tell Passed. 0: they must go through Feed.
  std::size_t Direct() const;
  void Passed(std::size_t size);

 private:
  enum class State { kHead, kBody, kBodyEnd, kAwaitUpgrade, kTunnel, kStopped };
  enum class ChunkPhase { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer };

  std::size_t TakeHead(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  void OnRequestHead(std::string_view text, ByteBuffer& out);
  void OnResponseHead(std::string_view text, ByteBuffer& out);
  void StartBody(const BodyFraming& in, Framing out, bool scan,
                 const std::vector<ContentCoding>& decode, ByteBuffer& output);
  std::size_t BodyStep(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  std::size_t ChunkedStep(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  std::size_t Payload(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  void Deliver(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  void EmitPayload(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  bool EndBody(ByteBuffer& out);
  void MessageDone(ByteBuffer& out);
  void StartTunnel();
  std::size_t TunnelStep(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  void EmitHead(std::string scanned, const std::string& managed, ByteBuffer& out);
  void AnswerRefused(int status, ByteBuffer& out);
  void Fail(const char* why);

  Role role_;
  Exchange& exchange_;
  const filter::ImageView* image_;
  FindingSink* findings_;
  DecoderMemory* memory_;
  State state_ = State::kHead;
  Verdict verdict_ = Verdict::kGoOn;
  std::string problem_;

  std::string head_;  // the head arriving
  std::size_t headScanned_ = 0;
  PhraseScanner headScanner_;

  // The body in hand.
  Framing inFraming_ = Framing::kNone;
  Framing outFraming_ = Framing::kNone;
  std::uint64_t left_ = 0;  // of a Content-Length body, or of a chunk
  ChunkPhase chunkPhase_ = ChunkPhase::kSize;
  std::size_t chunkLine_ = 0;  // bytes of the size line or trailers so far
  bool trailerLineEmpty_ = true;
  bool scanBody_ = false;
  PhraseScanner bodyScanner_;
  std::unique_ptr<BodyDecoder> decoder_;
  bool decoderBacklog_ = false;
  bool decoderEnded_ = false;

  // After 101: the tunnel carries WebSocket frames, read by `frames_`.
  bool websocket_ = false;
  std::unique_ptr<WebSocketFrames> frames_;
};

}  // namespace lumarkin::gateway
