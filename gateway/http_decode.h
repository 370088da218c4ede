// Content codings a server may use although the gateway asked for none:
// gzip and deflate (zlib), Brotli (libbrotlidec) and zstd (libzstd), alone
// or stacked ("gzip, br": br applied last, so undone first). Each decoder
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
