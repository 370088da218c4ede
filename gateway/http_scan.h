// Finding the supervisor's phrases in the text of a message, with the
// image's matcher, and masking them with '*' of the same length.
//
// Bodies are scanned with hold-back: while the matcher is in the middle of
// something that may still become a match, the last bytes (at most
// kHoldBack) stay with the scanner, so that a phrase split across two reads,
// two chunks or two decoder outputs is masked whole before any of it moves
// on. When the text ends (the body is complete) the held bytes go out, a
// match the end confirms masked too. A match longer than kHoldBack (runs of
// blanks between its words) is masked only in the part still held.
//
// Heads and tunnels are scanned in place: what is at hand is masked, a
// match that began in an earlier piece only in this piece, and a match that
// the next byte might still confirm is masked at once (as the sockets
// module does), since those bytes cannot wait. So are held bytes that
// nothing has followed for a while (Flush): a stream that stops mid-word
// must not keep its last words from the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <string>
#include <string_view>

#include "format/image_view.h"

namespace lumarkin::gateway {

// Told of each entry hit: its entry number and the text seen.
class FindingSink {
 public:
  virtual void PhraseFound(std::uint16_t entry, const std::uint8_t* seen, std::size_t length) = 0;
  // A host named in a message: judged by the host rule (format/host_rule.h),
  // its hit reported; whether it is refused.
  virtual bool HostRefused(const char* name, std::size_t length) = 0;
  // The response that answers a request for `host`, which the last
  // HostRefused refused (format/block_page.h). Empty: a plain 403.
  virtual std::string RefusalPage(std::string_view /*host*/) { return {}; }

 protected:
  ~FindingSink() = default;
};

class PhraseScanner {
 public:
  static constexpr std::size_t kHoldBack = 1024;

  // A scanner that finds nothing until attached to an image that scans
  // phrases.
  void Attach(const filter::ImageView* image, FindingSink* sink);
  bool Active() const { return image_ != nullptr; }
  // An entry whose level disconnects was hit: the connection is to be shut.
  bool Disconnect() const { return disconnect_; }

  // Scans `size` more bytes of a text; `emit(const uint8_t*, size_t)`
  // receives the bytes that may go on, masked.
  template <class Emit>
  void Feed(const std::uint8_t* data, std::size_t size, Emit&& emit) {
    FeedBytes(data, size, &CallEmit<std::remove_reference_t<Emit>>, &emit);
  }
  // The text ended: emits what is held and starts the next text afresh.
  template <class Emit>
  void Finish(Emit&& emit) {
    FinishBytes(&CallEmit<std::remove_reference_t<Emit>>, &emit);
  }
  // Nothing more came for a while: emits what is held now, a match that
  // the next byte might still confirm masked (as in ScanInPlace), and goes
  // on with the same text.
  template <class Emit>
  void Flush(Emit&& emit) {
    FlushBytes(&CallEmit<std::remove_reference_t<Emit>>, &emit);
  }
  std::size_t Held() const { return work_.size(); }
  // Gives back the memory of an empty hold.
  void Trim();

  // Scans and masks data in place, as one more piece of the current text.
  void ScanInPlace(std::uint8_t* data, std::size_t size);
  // Forgets the current text (after ScanInPlace's pieces of one text).
  void Restart();

 private:
  using EmitFunction = void (*)(void*, const std::uint8_t*, std::size_t);
  template <class Emit>
  static void CallEmit(void* context, const std::uint8_t* data, std::size_t size) {
    (*static_cast<Emit*>(context))(data, size);
  }
  void FeedBytes(const std::uint8_t* data, std::size_t size, EmitFunction emit, void* context);
  void FinishBytes(EmitFunction emit, void* context);
  void FlushBytes(EmitFunction emit, void* context);
  std::size_t ScanPiece(const std::uint8_t* text, std::size_t before, std::size_t size);
  void Release(std::size_t count, EmitFunction emit, void* context);
  void Found(std::uint32_t pattern, const std::uint8_t* text, std::size_t start, std::size_t end,
             bool confirmed);

  const filter::ImageView* image_ = nullptr;
  FindingSink* sink_ = nullptr;
  std::uint32_t state_ = 0;
  bool disconnect_ = false;
  // The held bytes, unmasked (so that a later match can still find where it
  // began), and the masks that fall on them.
  std::vector<std::uint8_t> work_;
  std::vector<std::pair<std::size_t, std::size_t>> masks_;
};

}  // namespace lumarkin::gateway
