// One direction of a WebSocket connection through the gateway, after "101
// Switching Protocols": frames read, their payloads scanned, frames written
// anew (RFC 6455, section 5).
//
// A message (a text or binary frame and its continuations) is one text for
// the phrase scanner, across its fragments: a phrase split across two
// fragments is masked whole. The tail that a phrase could still grow from
// is held at the end of a fragment and goes out at the head of the next
// one (at most PhraseScanner::kHoldBack bytes, and no longer than the
// connection's hold time: FlushHeld); at the message's last frame nothing
// is held. So the frames of a message are written anew: each fragment
// carries what the scanner let go of by its end, and a fragment left with
// nothing is not written at all (the first one written carries the
// message's opcode). RFC 6455, 5.4 lets an intermediary change how a
// message is fragmented when no extension is agreed, and the gateway lets
// none be agreed. The message's last frame keeps its place and its FIN; its
// length grows by the held bytes, which are known when its header is read,
// so it streams through as it arrives.
//
// Control frames (ping, pong, close) may come between a message's
// fragments and are no part of it: each payload is scanned as a text of its
// own, whole (it is at most 125 bytes), and the message's text goes on as
// if it had not come. A close frame's two-byte status code is not scanned.
//
// A frame of an extension (an RSV bit), of an opcode RFC 6455 does not
// define, a control frame in pieces or over 125 bytes, or frames out of a
// message's order end the connection: either end would have to fail it,
// and the gateway cannot say what such frames hold.
//
// Masks: a frame written toward the server is masked, as its client masked
// it. The frame written at the end of a frame read (or, for the message's
// last frame, as it begins) takes that frame's key; a fragment written
// before then (held bytes let go by FlushHeld, a long frame cut in pieces)
// takes a key of its own from getrandom(2). RFC 6455, 10.3 asks for keys a
// page's script cannot predict, and each key goes on one written frame only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/image_view.h"
#include "gateway/buffer.h"
#include "gateway/http_scan.h"

namespace lumarkin::gateway {

class WebSocketFrames {
 public:
  // While a fragment's frame is still arriving, its scanned bytes go out in
  // a fragment of their own once this many have gathered, so that a long
  // frame is not kept whole.
  static constexpr std::size_t kPieceLimit = 16 * 1024;

  // `image` (may be null: nothing is scanned) and `findings` must outlive
  // the frames.
  WebSocketFrames(const filter::ImageView* image, FindingSink* findings);

  // Takes frames' bytes from data[0, size), appending to `out` what is to go
  // on; returns how many it took: all of them, unless the frames are not
  // ones the gateway passes (Problem says why; nothing more goes out).
  std::size_t Feed(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  // Bytes of the message in hand held back, and sending them now (masked
  // where a phrase might still be completed), in the frame arriving or in a
  // fragment of their own.
  bool Holding() const { return message_.Held() > 0 || !piece_.empty(); }
  void FlushHeld(ByteBuffer& out);
  // Null while the frames are good.
  const char* Problem() const { return problem_; }
  // An entry whose level disconnects was hit.
  bool Disconnect() const { return message_.Disconnect() || control_.Disconnect(); }
  // Gives back the memory of empty holds.
  void Trim();

 private:
  enum class Phase {
    kHead,     // reading a frame's header
    kData,     // a text, binary or continuation frame's payload, streamed
    kControl,  // a control frame's payload, gathered whole
  };
  static constexpr std::size_t kMaxHead = 14;
  static constexpr std::size_t kMaxControl = 125;

  void BeginFrame(ByteBuffer& out);
  void DataBytes(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  void EndDataFrame(ByteBuffer& out);
  void EndControlFrame(ByteBuffer& out);
  void Emit(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  void WritePiece(bool frameKey, ByteBuffer& out);
  void WriteHead(bool fin, int opcode, std::uint64_t length, const std::uint8_t* key,
                 ByteBuffer& out);
  void Fail(const char* why);

  PhraseScanner message_;  // the text of the message in hand, across its fragments
  PhraseScanner control_;  // each control frame's payload, a text of its own
  Phase phase_ = Phase::kHead;
  const char* problem_ = nullptr;

  // The frame being read.
  std::uint8_t head_[kMaxHead] = {};
  std::size_t headHave_ = 0;
  int opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  std::uint8_t key_[4] = {};
  std::uint64_t left_ = 0;    // of its payload, still to come
  std::uint64_t offset_ = 0;  // into its payload, for its mask
  std::uint8_t controlPayload_[kMaxControl] = {};
  std::size_t controlHave_ = 0;

  // The message in hand, from its first frame to the one with FIN.
  bool messageOpen_ = false;
  int messageOpcode_ = 0;
  bool messageMasked_ = false;   // its frames are masked (they go toward the server)
  bool openingWritten_ = false;  // a frame with its opcode went out

  // The frame being written: the message's last frame streams into `out`
  // (its header written, with its length); any other fragment gathers its
  // scanned bytes in `piece_` until it ends.
  bool streaming_ = false;
  std::uint8_t outKey_[4] = {};
  std::uint64_t outOffset_ = 0;  // into its payload, for its mask
  std::vector<std::uint8_t> piece_;
};

}  // namespace lumarkin::gateway
