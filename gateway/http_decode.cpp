#include "gateway/http_decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "gateway/http_head.h"

namespace lumarkin::gateway {
namespace {

class ZlibDecoder : public BodyDecoder {
 public:
  // gzip: a gzip wrapper (members one after another); deflate: the zlib
  // wrapper that RFC 9110 means, or the raw deflate that some servers send.
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) { Init(gzip ? 16 + MAX_WBITS : MAX_WBITS); }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    if (failed_) return Result::kError;
    while (true) {
      if (ended_) {
        // Bytes after the end: another gzip member, or nothing.
        if (inputSize == 0 || !gzip_) return Result::kEnd;
        inflateReset(&stream_);
        ended_ = false;
      }
      stream_.next_in = const_cast<Bytef*>(input);
      stream_.avail_in = static_cast<uInt>(inputSize > (1u << 30) ? (1u << 30) : inputSize);
      const uInt offered = stream_.avail_in;
      stream_.next_out = out + written;
      stream_.avail_out = static_cast<uInt>(room - written);
      int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t taken = offered - stream_.avail_in;
      written = room - stream_.avail_out;
      input += taken;
      inputSize -= taken;
      if (status == Z_DATA_ERROR && !gzip_ && !triedRaw_ && seen_ == 0) {
        // Not a zlib stream from its first byte on: try raw deflate.
        triedRaw_ = true;
        inflateEnd(&stream_);
        input -= taken;
        inputSize += taken;
        Init(-MAX_WBITS);
        continue;
      }
      seen_ += taken;
      if (status == Z_STREAM_END) {
        ended_ = true;
        if (inputSize == 0 || !gzip_) return Result::kEnd;
        if (written == room) return Result::kMore;  // the next member waits
        continue;
      }
      if (status == Z_BUF_ERROR || status == Z_OK) return Result::kMore;
      failed_ = true;
      return Result::kError;
    }
  }

 private:
  void Init(int windowBits) {
    stream_ = z_stream{};
    failed_ = inflateInit2(&stream_, windowBits) != Z_OK;
  }
  z_stream stream_{};
  bool gzip_;
  bool ended_ = false;
  bool failed_ = false;
  bool triedRaw_ = false;
  std::size_t seen_ = 0;
};

class BrotliDecoder : public BodyDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    if (state_ == nullptr) return Result::kError;
    std::size_t outLeft = room;
    std::uint8_t* next = out;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state_, &inputSize, &input, &outLeft, &next, nullptr);
    written = room - outLeft;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return Result::kEnd;
    if (result == BROTLI_DECODER_RESULT_ERROR) return Result::kError;
    return Result::kMore;
  }

 private:
  BrotliDecoderState* state_;
};

class ZstdDecoder : public BodyDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    // HTTP's zstd coding limits the window to 8 MiB (RFC 8878, 7.2); a
    // server asking for more would make each connection hold more.
    if (stream_ != nullptr) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Result Decode(const std::uint8_t*& input, std::size_t& inputSize, std::uint8_t* out,
                std::size_t room, std::size_t& written) override {
    written = 0;
    if (stream_ == nullptr) return Result::kError;
    ZSTD_inBuffer in{input, inputSize, 0};
    ZSTD_outBuffer output{out, room, 0};
    std::size_t hint = ZSTD_decompressStream(stream_, &output, &in);
    input += in.pos;
    inputSize -= in.pos;
    written = output.pos;
    if (ZSTD_isError(hint)) return Result::kError;
    // 0: a frame ended and everything of it was written. More frames may
    // follow in the same body.
    if (hint == 0 && inputSize == 0) return Result::kEnd;
    return Result::kMore;
  }

 private:
  ZSTD_DStream* stream_;
};

}  // namespace

ContentCoding CodingOf(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || EqualsIgnoringCase(value, "identity")) return ContentCoding::kIdentity;
  if (EqualsIgnoringCase(value, "gzip") || EqualsIgnoringCase(value, "x-gzip")) {
    return ContentCoding::kGzip;
  }
  if (EqualsIgnoringCase(value, "deflate")) return ContentCoding::kDeflate;
  if (EqualsIgnoringCase(value, "br")) return ContentCoding::kBrotli;
  if (EqualsIgnoringCase(value, "zstd")) return ContentCoding::kZstd;
  return ContentCoding::kUnknown;
}

std::unique_ptr<BodyDecoder> MakeDecoder(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kGzip:
      return std::make_unique<ZlibDecoder>(true);
    case ContentCoding::kDeflate:
      return std::make_unique<ZlibDecoder>(false);
    case ContentCoding::kBrotli:
      return std::make_unique<BrotliDecoder>();
    case ContentCoding::kZstd:
      return std::make_unique<ZstdDecoder>();
    default:
      return nullptr;
  }
}

}  // namespace lumarkin::gateway
