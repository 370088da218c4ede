/*
 * Rewrites one direction of a WebSocket stream so that its payloads pass through the phrase
 * scanners. Feed is a state machine over phase_: header bytes gather in head_ until HeadSize says
 * the header is complete, and then BeginFrame decodes it and picks the data path or the control
 * path. Data payloads are unmasked and fed to message_, and Emit either streams the scanner's
 * output into the already-written last frame or gathers it in piece_ for a non-final fragment.
 * Control payloads are gathered whole, scanned by control_ and rewritten in EndControlFrame. Any
 * broken rule sets problem_, which stops Feed for good.
 */
#include "gateway/websocket_frames.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace lumarkin::gateway {
namespace {

constexpr int kContinuation = 0x0;
constexpr int kClose = 0x8;
constexpr int kPong = 0xA;

// Control opcodes are 0x8 to 0xF, the ones with bit 3 set.
bool IsControl(int opcode) { return (opcode & 0x8) != 0; }

// The header's size, once its first two bytes are in.
std::size_t HeadSize(const std::uint8_t* head) {
  // For example, a second byte of 0xFE (mask bit set, length code 126) gives 2 + 2 + 4 = 8 bytes,
  // and 0x7F unmasked gives 2 + 8 = 10; the most possible is 14.
  const std::uint8_t length = head[1] & 0x7F;
  const std::size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + lengthBytes + ((head[1] & 0x80) != 0 ? 4 : 0);
}

// A key for a frame that no frame read lends its own to. Should the kernel
// give none, the frame read's key serves: inside TLS nothing between the
// gateway and the server reads the frames, so the mask guards nothing there.
void FreshKey(std::uint8_t key[4], const std::uint8_t fallback[4]) {
  if (getrandom(key, 4, 0) != 4) std::memcpy(key, fallback, 4);
}

// XORs the copy with the key starting from `offset`, so a payload written over several calls keeps
// the mask's phase; a null key appends the bytes unchanged.
void AppendMasked(const std::uint8_t* data, std::size_t size, const std::uint8_t* key,
                  std::uint64_t offset, ByteBuffer& out) {
  std::uint8_t* to = out.Reserve(size);
  std::memcpy(to, data, size);
  if (key != nullptr) {
    for (std::size_t i = 0; i < size; ++i) to[i] ^= key[(offset + i) % 4];
  }
  out.Commit(size);
}

}  // namespace

// Both scanners share the same image and findings sink.
WebSocketFrames::WebSocketFrames(const filter::ImageView* image, FindingSink* findings) {
  message_.Attach(image, findings);
  control_.Attach(image, findings);
}

// Only the first reason is kept.
void WebSocketFrames::Fail(const char* why) {
  if (problem_ == nullptr) problem_ = why;
}

std::size_t WebSocketFrames::Feed(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  std::size_t at = 0;
  while (at < size && problem_ == nullptr) {
    switch (phase_) {
      case Phase::kHead:
        // RSV1 to RSV3 are the 0x70 bits of a frame's first byte; that byte is not consumed, so
        // Feed returns short of it.
        if (headHave_ == 0 && (data[at] & 0x70) != 0) {
          // Compressed (or otherwise extended) frames cannot be read.
          Fail("a WebSocket frame of an extension");
          break;
        }
        head_[headHave_++] = data[at++];
        // HeadSize reads the second byte, so the header is tested for completeness only from two
        // bytes on.
        if (headHave_ >= 2 && headHave_ == HeadSize(head_)) BeginFrame(out);
        break;
      case Phase::kData: {
        // The minimum keeps `take` within the bytes at hand, so the cast from 64 bits cannot
        // truncate.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - at));
        DataBytes(data + at, take, out);
        at += take;
        left_ -= take;
        if (left_ == 0) EndDataFrame(out);
        break;
      }
      case Phase::kControl: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - at));
        for (std::size_t i = 0; i < take; ++i, ++controlHave_) {
          // The mask runs from the control payload's start, so controlHave_ also indexes the key.
          controlPayload_[controlHave_] =
              masked_ ? data[at + i] ^ key_[controlHave_ % 4] : data[at + i];
        }
        at += take;
        left_ -= take;
        if (left_ == 0) EndControlFrame(out);
        break;
      }
    }
  }
  return at;
}

void WebSocketFrames::BeginFrame(ByteBuffer& out) {
  headHave_ = 0;
  fin_ = (head_[0] & 0x80) != 0;
  opcode_ = head_[0] & 0x0F;
  masked_ = (head_[1] & 0x80) != 0;
  const std::size_t lengthBytes = HeadSize(head_) - 2 - (masked_ ? 4 : 0);
  std::uint64_t length = head_[1] & 0x7F;
  if (lengthBytes > 0) {
    // A 64-bit length must have its top bit clear.
    if (lengthBytes == 8 && (head_[2] & 0x80) != 0) {
      return Fail("a WebSocket frame of an impossible length");
    }
    length = 0;
    // Big-endian: length code 126 followed by 0x01 0x2C gives 300.
    for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | head_[2 + i];
  }
  // The masking key follows the extended length bytes.
  if (masked_) std::memcpy(key_, head_ + 2 + lengthBytes, 4);
  left_ = length;
  offset_ = 0;

  if (IsControl(opcode_)) {
    if (opcode_ > kPong) return Fail("a WebSocket frame of an unknown kind");
    if (!fin_ || length > kMaxControl) {
      return Fail("a WebSocket control frame in pieces or over 125 bytes");
    }
    phase_ = Phase::kControl;
    controlHave_ = 0;
    // An empty payload ends the frame here, because Feed's loop may have no byte left with which
    // to reach its control case.
    if (length == 0) EndControlFrame(out);
    return;
  }
  if (opcode_ > 2) return Fail("a WebSocket frame of an unknown kind");
  if (opcode_ == kContinuation && !messageOpen_) {
    return Fail("a WebSocket continuation of no message");
  }
  if (opcode_ != kContinuation && messageOpen_) {
    return Fail("a WebSocket message begun inside another");
  }
  if (opcode_ != kContinuation) {
    messageOpen_ = true;
    messageOpcode_ = opcode_;
    openingWritten_ = false;
    // A new message starts its scanner afresh, while a continuation keeps the same text flowing.
    message_.Restart();
  }
  messageMasked_ = masked_;
  phase_ = Phase::kData;
  if (fin_) {
    // The last frame: what the earlier ones hold goes at its head, and
    // nothing is held at its end, so its length is known now.
    if (masked_) std::memcpy(outKey_, key_, 4);
    // The written frame's mask runs from its own start, where the held bytes come before this
    // frame's payload; for example, 10 held bytes and a 100-byte payload give a header length of
    // 110.
    outOffset_ = 0;
    WriteHead(true, openingWritten_ ? kContinuation : messageOpcode_, message_.Held() + length,
              masked_ ? outKey_ : nullptr, out);
    openingWritten_ = true;
    streaming_ = true;
  }
  if (length == 0) EndDataFrame(out);
}

void WebSocketFrames::DataBytes(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  auto emit = [this, &out](const std::uint8_t* bytes, std::size_t count) {
    Emit(bytes, count, out);
  };
  if (!masked_) {
    message_.Feed(data, size, emit);
    return;
  }
  // Masked payloads are unmasked in 4 KiB stack chunks before scanning; offset_ keeps the key's
  // phase across Feed calls, so after 6 bytes the next byte uses key_[2].
  std::uint8_t plain[4096];
  for (std::size_t done = 0; done < size;) {
    const std::size_t step = std::min(size - done, sizeof plain);
    for (std::size_t i = 0; i < step; ++i) plain[i] = data[done + i] ^ key_[(offset_ + i) % 4];
    offset_ += step;
    done += step;
    message_.Feed(plain, step, emit);
  }
}

void WebSocketFrames::Emit(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  // Empty outputs are dropped.
  if (size == 0) return;
  if (streaming_) {
    AppendMasked(data, size, messageMasked_ ? outKey_ : nullptr, outOffset_, out);
    outOffset_ += size;
    return;
  }
  piece_.insert(piece_.end(), data, data + size);
  // A long fragment is cut: once 16 KiB have gathered, they go out as a non-final fragment of
  // their own with a fresh key.
  if (piece_.size() >= kPieceLimit) WritePiece(false, out);
}

void WebSocketFrames::EndDataFrame(ByteBuffer& out) {
  phase_ = Phase::kHead;
  if (fin_) {
    // Finish lets go of everything still held, and the last frame's header already counted those
    // bytes.
    message_.Finish([&](const std::uint8_t* bytes, std::size_t count) { Emit(bytes, count, out); });
    streaming_ = false;
    messageOpen_ = false;
    return;
  }
  // The tail a phrase may still grow from stays with the scanner, for the
  // next fragment; a fragment that leaves nothing to send is not written.
  if (!piece_.empty()) WritePiece(true, out);
}

void WebSocketFrames::EndControlFrame(ByteBuffer& out) {
  phase_ = Phase::kHead;
  std::uint8_t scanned[kMaxControl];
  // For a close frame, the first two bytes at most (its status code) are copied unscanned; for
  // example, a 12-byte close payload passes 2 bytes through and scans 10.
  const std::size_t code = opcode_ == kClose ? std::min<std::size_t>(controlHave_, 2) : 0;
  std::memcpy(scanned, controlPayload_, code);
  std::size_t have = code;
  auto emit = [&scanned, &have](const std::uint8_t* bytes, std::size_t count) {
    std::memcpy(scanned + have, bytes, count);
    have += count;
  };
  control_.Feed(controlPayload_ + code, controlHave_ - code, emit);
  control_.Finish(emit);
  // The rewritten control frame keeps the key it arrived with and takes the length the scanner
  // produced.
  WriteHead(true, opcode_, have, masked_ ? key_ : nullptr, out);
  AppendMasked(scanned, have, masked_ ? key_ : nullptr, 0, out);
}

void WebSocketFrames::WritePiece(bool frameKey, ByteBuffer& out) {
  std::uint8_t fresh[4];
  const std::uint8_t* key = nullptr;
  if (messageMasked_) {
    // frameKey is true only from EndDataFrame, at the end of a read frame; pieces cut by Emit or
    // FlushHeld get a fresh key.
    if (frameKey) {
      key = key_;
    } else {
      FreshKey(fresh, key_);
      key = fresh;
    }
  }
  // Never FIN, because BeginFrame's streaming path writes the message's last frame; the first
  // piece written carries the message's opcode and later pieces carry continuation.
  WriteHead(false, openingWritten_ ? kContinuation : messageOpcode_, piece_.size(), key, out);
  openingWritten_ = true;
  AppendMasked(piece_.data(), piece_.size(), key, 0, out);
  piece_.clear();
}

void WebSocketFrames::WriteHead(bool fin, int opcode, std::uint64_t length, const std::uint8_t* key,
                                ByteBuffer& out) {
  std::uint8_t head[kMaxHead];
  std::size_t size = 0;
  head[size++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
  const std::uint8_t maskBit = key != nullptr ? 0x80 : 0;
  // The shortest encoding is chosen: under 126 goes in the second byte, up to 65535 in two bytes
  // after 126, and anything larger in eight bytes after 127; for example, 300 unmasked becomes
  // 0x7E 0x01 0x2C.
  if (length < 126) {
    head[size++] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length <= 0xFFFF) {
    head[size++] = maskBit | 126;
    head[size++] = static_cast<std::uint8_t>(length >> 8);
    head[size++] = static_cast<std::uint8_t>(length);
  } else {
    head[size++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[size++] = static_cast<std::uint8_t>(length >> shift);
    }
  }
  if (key != nullptr) {
    std::memcpy(head + size, key, 4);
    size += 4;
  }
  out.Append(head, size);
}

void WebSocketFrames::FlushHeld(ByteBuffer& out) {
  // After a failure nothing more goes out.
  if (problem_ != nullptr) return;
  message_.Flush([&](const std::uint8_t* bytes, std::size_t count) { Emit(bytes, count, out); });
  // While the last frame is streaming, flushed bytes go straight into it; otherwise they leave as
  // a fragment of their own.
  if (!streaming_ && !piece_.empty()) WritePiece(false, out);
}

void WebSocketFrames::Trim() {
  // Swapping with an empty vector releases the buffer's capacity, which is done only when nothing
  // is pending.
  if (piece_.empty()) std::vector<std::uint8_t>().swap(piece_);
  message_.Trim();
  control_.Trim();
}

}  // namespace lumarkin::gateway
