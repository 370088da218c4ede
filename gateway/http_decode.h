// The content codings the gateway asks servers for and undoes: gzip and
// deflate (zlib), Brotli (libbrotlidec) and zstd (libzstd), alone or
// stacked ("gzip, br": br applied last, so undone first). Each decoder
// works in bounded steps: it takes what input it can and writes at most the
// room it is given, so that a small body that expands enormously is
// delivered piece by piece as the client reads, never held whole.
//
// A decoder's memory is what the stream asks for: a Brotli window of up to
// 16 MiB, a zstd one of up to 8 MiB. Every allocation of a decoder is asked
// of its DecoderMemory first (the gateway's: per account, so that one
// account's many connections cannot take the machine's memory); one it is
// refused ends the body as kNoMemory, never passed on unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace lumarkin::gateway {

// Who pays for decoders' memory. Take is asked before each allocation;
// Give returns what Take granted.
class DecoderMemory {
 public:
  virtual ~DecoderMemory() = default;
  virtual bool Take(std::size_t bytes) = 0;
  virtual void Give(std::size_t bytes) = 0;
};

enum class ContentCoding { kIdentity, kGzip, kDeflate, kBrotli, kZstd, kUnknown };

// The coding named by one Content-Encoding token ("gzip", "x-gzip",
// "deflate", "br", "zstd", "identity"); one the gateway does not know
// (a dictionary coding, "dcb" or "dcz", among them) is kUnknown.
ContentCoding CodingOf(std::string_view contentEncoding);
// Adds the codings a Content-Encoding value lists ("gzip, br"), in the
// order they were applied, identity left out, to `codings`.
void AddCodings(std::string_view contentEncoding, std::vector<ContentCoding>& codings);

// A body in more codings stacked than this is not decoded: each stage holds
// a buffer and a decoder of its own, and no server stacks more.
inline constexpr std::size_t kMaxStackedCodings = 4;

// A set of the codings the gateway decodes, one bit each.
using CodingSet = unsigned;
constexpr CodingSet CodingBit(ContentCoding coding) { return 1u << static_cast<unsigned>(coding); }
inline constexpr CodingSet kDecodedCodings =
    CodingBit(ContentCoding::kGzip) | CodingBit(ContentCoding::kDeflate) |
    CodingBit(ContentCoding::kBrotli) | CodingBit(ContentCoding::kZstd);
// What the gateway asks servers for: every coding it decodes.
inline constexpr std::string_view kAskedCodings = "gzip, deflate, br, zstd";

// Which of the decoded codings a client takes, by its Accept-Encoding
// fields (RFC 9110, 12.5.3): a coding listed with a weight above 0, and
// with "*" every one it does not refuse by name. Stricter than the RFC,
// a request without the field takes none: a client that did not ask for a
// coding never gets one.
class AcceptedCodings {
 public:
  // One Accept-Encoding field's value; a request may have several.
  void Add(std::string_view acceptEncoding);
  CodingSet Set() const;

 private:
  CodingSet listed_ = 0;
  CodingSet refused_ = 0;
  bool any_ = false;
};

class BodyDecoder {
 public:
  enum class Result {
    kMore,      // went on as far as the input and room allowed
    kEnd,       // the coded stream ended
    kError,     // the bytes are no valid stream of the coding
    kNoMemory,  // the stream needs more memory than its DecoderMemory grants
  };
  virtual ~BodyDecoder() = default;
  // Decodes from `input` (advanced past what was taken) into out[0,
  // room), setting `written`. With no input left it still gives what it
  // holds back; written == room means more may be waiting.
  virtual Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                        std::size_t room, std::size_t& written) = 0;
};

// A decoder for a known coding, or null for identity and unknown ones;
// with `memory` (which must outlive it), its allocations are asked of it.
std::unique_ptr<BodyDecoder> MakeDecoder(ContentCoding coding, DecoderMemory* memory = nullptr);
// A decoder that undoes `codings` (in the order they were applied) last
// first; null when there are none or one of them is unknown.
std::unique_ptr<BodyDecoder> MakeDecoder(const std::vector<ContentCoding>& codings,
                                         DecoderMemory* memory = nullptr);

}  // namespace lumarkin::gateway
