/*
 * Undoes HTTP content codings in bounded steps. Each of the three library decoders wraps one
 * library stream behind BodyDecoder::Decode. It sends every library allocation through a
 * CountedAllocator that asks the DecoderMemory first. It maps the library's states to kMore, kEnd,
 * kError or kNoMemory, the last whenever a refused allocation lies behind the failure.
 * ChainDecoder stacks decoders through fixed 16 KiB buffers, and MakeDecoder builds one decoder or
 * a chain, in the reverse of the order the codings were applied. The parsing functions turn
 * Content-Encoding and Accept-Encoding values into coding lists and coding sets.
 */
#include "gateway/http_decode.h"

#include <brotli/decode.h>
#include <zlib.h>
// For ZSTD_createDStream_advanced (an allocator of the decoder's own), which
// the shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "gateway/http_head.h"

namespace lumarkin::gateway {
namespace {

// The allocator of one decoder: each block asked of its DecoderMemory, its
// size kept in front of it so that the free gives back as much.
class CountedAllocator {
 public:
  explicit CountedAllocator(DecoderMemory* memory) : memory_(memory) {}
  CountedAllocator(const CountedAllocator&) = delete;
  CountedAllocator& operator=(const CountedAllocator&) = delete;

  static void* Allocate(void* opaque, std::size_t size) {
    auto* self = static_cast<CountedAllocator*>(opaque);
    // Adding the header could wrap around near SIZE_MAX; such a request is refused outright and is
    // not counted as denied.
    if (size > std::numeric_limits<std::size_t>::max() - kFront) return nullptr;
    const std::size_t total = size + kFront;
    // Only a refusal by the DecoderMemory sets denied_, so a failing stream reports kNoMemory
    // rather than kError; a failed malloc after a granted Take gives the bytes back instead.
    if (self->memory_ != nullptr && !self->memory_->Take(total)) {
      self->denied_ = true;
      return nullptr;
    }
    void* block = std::malloc(total);
    if (block == nullptr) {
      if (self->memory_ != nullptr) self->memory_->Give(total);
      return nullptr;
    }
    *static_cast<std::size_t*>(block) = total;
    return static_cast<char*>(block) + kFront;
  }
  static void Free(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* self = static_cast<CountedAllocator*>(opaque);
    void* block = static_cast<char*>(address) - kFront;
    // The total written in front of the block at allocation is what Take granted, so Give returns
    // exactly that, header included.
    const std::size_t total = *static_cast<std::size_t*>(block);
    if (self->memory_ != nullptr) self->memory_->Give(total);
    std::free(block);
  }
  static void* AllocateItems(void* opaque, unsigned items, unsigned size) {
    // zlib asks for items of a size; the product is taken in size_t width, so it cannot wrap in
    // the 32-bit unsigned type.
    return Allocate(opaque, static_cast<std::size_t>(items) * size);
  }
  // True once an allocation was refused for want of memory.
  bool Denied() const { return denied_; }

 private:
  // The header is one max_align_t alignment long, so the address handed out keeps malloc's
  // alignment.
  static constexpr std::size_t kFront = alignof(std::max_align_t);
  DecoderMemory* memory_;
  bool denied_ = false;
};

class ZlibDecoder : public BodyDecoder {
 public:
  // gzip: a gzip wrapper (members one after another); deflate: the zlib
  // wrapper that RFC 9110 means, or the raw deflate that some servers send.
  ZlibDecoder(bool gzip, DecoderMemory* memory) : allocator_(memory), gzip_(gzip) {
    // Adding 16 to the window bits makes zlib expect a gzip wrapper; plain MAX_WBITS expects the
    // zlib wrapper.
    Init(gzip ? 16 + MAX_WBITS : MAX_WBITS);
  }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    // A failure is kept: once the stream failed, every later call returns the same result without
    // touching input.
    if (failed_) return allocator_.Denied() ? Result::kNoMemory : Result::kError;
    while (true) {
      if (ended_) {
        // Bytes after the end: another gzip member, or nothing.
        if (inputSize == 0 || !gzip_) return Result::kEnd;
        inflateReset(&stream_);
        ended_ = false;
      }
      stream_.next_in = const_cast<Bytef*>(input);
      // avail_in is a 32-bit uInt, so at most 1 GiB is offered per call; the rest stays in `input`
      // for the next call.
      stream_.avail_in = static_cast<uInt>(inputSize > (1u << 30) ? (1u << 30) : inputSize);
      const uInt offered = stream_.avail_in;
      // The output resumes at `written`, because a previous member in this same call may already
      // have filled part of the room.
      stream_.next_out = out + written;
      stream_.avail_out = static_cast<uInt>(room - written);
      int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t taken = offered - stream_.avail_in;
      written = room - stream_.avail_out;
      input += taken;
      inputSize -= taken;
      // Raw deflate is tried once, only for deflate, and only when the error came before any byte
      // was consumed. The bytes taken are put back so the raw stream starts from the body's first
      // byte.
      if (status == Z_DATA_ERROR && !gzip_ && !triedRaw_ && seen_ == 0) {
        // Not a zlib stream from its first byte on: try raw deflate.
        triedRaw_ = true;
        inflateEnd(&stream_);
        input -= taken;
        inputSize += taken;
        Init(-MAX_WBITS);
        continue;
      }
      // seen_ counts bytes consumed over the whole body, so a data error after the first bytes is
      // a real error and no longer a reason to switch formats.
      seen_ += taken;
      if (status == Z_STREAM_END) {
        ended_ = true;
        if (inputSize == 0 || !gzip_) return Result::kEnd;
        // With the room full, the caller is asked back; ended_ stays set, so the next call resets
        // the stream and starts the next member.
        if (written == room) return Result::kMore;  // the next member waits
        continue;
      }
      // Z_BUF_ERROR only means no progress was possible for want of input or room, which is the
      // kMore case here.
      if (status == Z_BUF_ERROR || status == Z_OK) return Result::kMore;
      failed_ = true;
      return allocator_.Denied() ? Result::kNoMemory : Result::kError;
    }
  }

 private:
  void Init(int windowBits) {
    stream_ = z_stream{};
    stream_.zalloc = &CountedAllocator::AllocateItems;
    stream_.zfree = &CountedAllocator::Free;
    stream_.opaque = &allocator_;
    failed_ = inflateInit2(&stream_, windowBits) != Z_OK;
  }
  CountedAllocator allocator_;
  z_stream stream_{};
  bool gzip_;
  bool ended_ = false;
  bool failed_ = false;
  bool triedRaw_ = false;
  std::size_t seen_ = 0;
};

class BrotliDecoder : public BodyDecoder {
 public:
  explicit BrotliDecoder(DecoderMemory* memory)
      : allocator_(memory),
        state_(BrotliDecoderCreateInstance(&CountedAllocator::Allocate, &CountedAllocator::Free,
                                           &allocator_)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    if (state_ == nullptr) return allocator_.Denied() ? Result::kNoMemory : Result::kError;
    std::size_t outLeft = room;
    std::uint8_t* next = out;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state_, &inputSize, &input, &outLeft, &next, nullptr);
    written = room - outLeft;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return Result::kEnd;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return allocator_.Denied() ? Result::kNoMemory : Result::kError;
    }
    // Both BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT and NEEDS_MORE_OUTPUT become kMore; the caller
    // tells them apart by whether input or room ran out.
    return Result::kMore;
  }

 private:
  CountedAllocator allocator_;
  BrotliDecoderState* state_;
};

class ZstdDecoder : public BodyDecoder {
 public:
  explicit ZstdDecoder(DecoderMemory* memory)
      : allocator_(memory),
        stream_(ZSTD_createDStream_advanced(
            {&CountedAllocator::Allocate, &CountedAllocator::Free, &allocator_})) {
    // HTTP's zstd coding limits the window to 8 MiB (RFC 8878, 7.2); a
    // server asking for more would make each connection hold more.
    if (stream_ != nullptr) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    if (stream_ == nullptr) return allocator_.Denied() ? Result::kNoMemory : Result::kError;
    ZSTD_inBuffer in{input, inputSize, 0};
    ZSTD_outBuffer output{out, room, 0};
    std::size_t hint = ZSTD_decompressStream(stream_, &output, &in);
    input += in.pos;
    inputSize -= in.pos;
    written = output.pos;
    if (ZSTD_isError(hint)) return allocator_.Denied() ? Result::kNoMemory : Result::kError;
    // 0: a frame ended and everything of it was written. More frames may
    // follow in the same body.
    if (hint == 0 && inputSize == 0) return Result::kEnd;
    return Result::kMore;
  }

 private:
  CountedAllocator allocator_;
  ZSTD_DStream* stream_;
};

// Stacked codings: each stage decodes what the stage before it gave, through
// a bounded buffer between them; the last writes into the caller's room.
// Bytes a stage is given after its stream ended are dropped, as a single
// decoder's caller drops them.
class ChainDecoder : public BodyDecoder {
 public:
  static constexpr std::size_t kStageBuffer = 16 * 1024;

  // One buffer sits between each pair of neighbouring stages, so there is one fewer than the
  // stages. MakeDecoder only builds a chain of at least two.
  explicit ChainDecoder(std::vector<std::unique_ptr<BodyDecoder>> stages)
      : stages_(std::move(stages)), buffers_(stages_.size() - 1), ended_(stages_.size(), false) {
    for (Buffer& buffer : buffers_) buffer.bytes.resize(kStageBuffer);
  }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    const std::size_t last = stages_.size() - 1;
    bool progress = true;
    // Each pass drives every stage once, first to last, and passes repeat while anything moved,
    // the caller's room is not full, and the last stage has not ended. For "gzip, br", stage 0
    // (Brotli) fills buffer 0 from the input and stage 1 (gzip) drains it into `out`.
    while (progress && written < room && !ended_[last]) {
      progress = false;
      for (std::size_t i = 0; i <= last; ++i) {
        const std::uint8_t* from = input;
        std::size_t fromSize = inputSize;
        if (i > 0) {
          from = buffers_[i - 1].bytes.data() + buffers_[i - 1].start;
          fromSize = buffers_[i - 1].end - buffers_[i - 1].start;
        }
        const std::size_t offered = fromSize;
        std::uint8_t* to = out + written;
        std::size_t toRoom = room - written;
        if (i < last) {
          Buffer& next = buffers_[i];
          // An emptied buffer starts again at its front, so the stage before it gets the full 16
          // KiB of room.
          if (next.start == next.end) next.start = next.end = 0;
          to = next.bytes.data() + next.end;
          toRoom = next.bytes.size() - next.end;
        }
        std::size_t made = 0;
        // An ended stage takes all it is offered, so its trailing bytes are consumed and dropped;
        // they do not stall the stages before it.
        if (ended_[i]) {
          fromSize = 0;  // after its end: dropped
        } else if (toRoom > 0) {
          Result result = stages_[i]->Decode(from, fromSize, to, toRoom, made);
          if (result == Result::kError || result == Result::kNoMemory) return result;
          if (result == Result::kEnd) {
            ended_[i] = true;
            progress = true;
          }
        }
        const std::size_t taken = offered - fromSize;
        if (i == 0) {
          input += taken;
          inputSize -= taken;
        } else {
          buffers_[i - 1].start += taken;
        }
        if (i < last) {
          buffers_[i].end += made;
        } else {
          written += made;
        }
        if (taken > 0 || made > 0) progress = true;
      }
    }
    // kMore also covers a pass that moved nothing. The caller then has to supply more input or
    // room.
    return ended_[last] ? Result::kEnd : Result::kMore;
  }

 private:
  struct Buffer {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::vector<std::unique_ptr<BodyDecoder>> stages_;  // the last coding applied first
  std::vector<Buffer> buffers_;                       // after each stage but the last
  std::vector<bool> ended_;
};

}  // namespace

// "gzip, br" gives [kGzip, kBrotli]: each comma-separated token is trimmed and classed by
// CodingOf. Unknown codings are kept, so MakeDecoder later refuses the whole list.
void AddCodings(std::string_view value, std::vector<ContentCoding>& codings) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    if (token.empty()) continue;
    ContentCoding coding = CodingOf(token);
    if (coding != ContentCoding::kIdentity) codings.push_back(coding);
  }
}

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a weight ("q=0", "q=0.000") is zero; a weight that is no number
// counts as above zero, as the client plainly named the coding.
bool ZeroWeight(std::string_view parameters) {
  // The first parameter shaped like "q=..." decides. "q=0" and "q=0.000" are zero, while "q=0.5"
  // and "q=1" are not. A parameter such as "qs=0" is passed over because '=' does not follow the
  // q.
  while (!parameters.empty()) {
    std::size_t semicolon = parameters.find(';');
    std::string_view parameter = TrimBlanks(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? std::string_view()
                                                     : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q')) continue;
    std::string_view value = TrimBlanks(parameter.substr(1));
    if (value.empty() || value.front() != '=') continue;
    value = TrimBlanks(value.substr(1));
    if (value.empty() || value.front() != '0') return false;
    value.remove_prefix(1);
    if (value.empty()) return true;
    if (value.front() != '.') return false;
    value.remove_prefix(1);
    for (char c : value) {
      if (c != '0') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// For "gzip, br;q=0, *", gzip is listed, br is refused and any_ is set, so Set() yields gzip,
// deflate and zstd. Each "*" overrides the one before it.
void AcceptedCodings::Add(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    std::size_t semicolon = item.find(';');
    std::string_view name = TrimBlanks(item.substr(0, semicolon));
    if (name.empty()) continue;
    const bool zero =
        semicolon != std::string_view::npos && ZeroWeight(item.substr(semicolon + 1));
    if (name == "*") {
      any_ = !zero;
      continue;
    }
    ContentCoding coding = CodingOf(name);
    // Identity and unknown codings carry no bit the gateway decodes, so they are not recorded.
    if (coding == ContentCoding::kIdentity || coding == ContentCoding::kUnknown) continue;
    (zero ? refused_ : listed_) |= CodingBit(coding);
  }
}

CodingSet AcceptedCodings::Set() const {
  // A coding both listed and refused counts as refused, whichever field came first.
  CodingSet set = listed_ & ~refused_;
  if (any_) set |= kDecodedCodings & ~refused_;
  return set;
}

ContentCoding CodingOf(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // An empty token counts as identity, so it never becomes a decoding stage.
  if (value.empty() || EqualsIgnoringCase(value, "identity")) return ContentCoding::kIdentity;
  if (EqualsIgnoringCase(value, "gzip") || EqualsIgnoringCase(value, "x-gzip")) {
    return ContentCoding::kGzip;
  }
  if (EqualsIgnoringCase(value, "deflate")) return ContentCoding::kDeflate;
  if (EqualsIgnoringCase(value, "br")) return ContentCoding::kBrotli;
  if (EqualsIgnoringCase(value, "zstd")) return ContentCoding::kZstd;
  return ContentCoding::kUnknown;
}

std::unique_ptr<BodyDecoder> MakeDecoder(ContentCoding coding, DecoderMemory* memory) {
  switch (coding) {
    case ContentCoding::kGzip:
      return std::make_unique<ZlibDecoder>(true, memory);
    case ContentCoding::kDeflate:
      return std::make_unique<ZlibDecoder>(false, memory);
    case ContentCoding::kBrotli:
      return std::make_unique<BrotliDecoder>(memory);
    case ContentCoding::kZstd:
      return std::make_unique<ZstdDecoder>(memory);
    default:
      return nullptr;
  }
}

std::unique_ptr<BodyDecoder> MakeDecoder(const std::vector<ContentCoding>& codings,
                                         DecoderMemory* memory) {
  // More than kMaxStackedCodings is refused before any decoder is built.
  if (codings.size() > kMaxStackedCodings) return nullptr;
  std::vector<std::unique_ptr<BodyDecoder>> stages;
  // The codings are walked last first, because the last coding applied has to be undone first.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    std::unique_ptr<BodyDecoder> stage = MakeDecoder(*coding, memory);
    if (stage == nullptr) return nullptr;
    stages.push_back(std::move(stage));
  }
  if (stages.empty()) return nullptr;
  // A single coding needs no chain and no stage buffer, so its decoder is returned directly.
  if (stages.size() == 1) return std::move(stages.front());
  return std::make_unique<ChainDecoder>(std::move(stages));
}

}  // namespace lumarkin::gateway
