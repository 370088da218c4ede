#include "gateway/client_hello.h"

#include <cstring>
#include <string_view>

namespace lumarkin::gateway {
namespace {

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kClientHelloType = 0x01;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint16_t kAlpnExtension = 16;

// A cursor over a span of bytes that fails, rather than reads, past its end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Ok() const { return ok_; }
  std::size_t Left() const { return ok_ ? size_ - at_ : 0; }
  std::uint32_t Number(int bytes) {
    if (!Has(static_cast<std::size_t>(bytes))) return 0;
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | data_[at_++];
    return value;
  }
  void Skip(std::size_t count) {
    if (Has(count)) at_ += count;
  }
  // A sub-reader over the next `count` bytes, which this one skips.
  Reader Take(std::size_t count) {
    if (!Has(count)) return Reader(nullptr, 0, false);
    Reader inner(data_ + at_, count);
    at_ += count;
    return inner;
  }
  const std::uint8_t* Here() const { return data_ + at_; }

 private:
  Reader(const std::uint8_t* data, std::size_t size, bool ok) : data_(data), size_(size), ok_(ok) {}
  bool Has(std::size_t count) {
    if (!ok_ || size_ - at_ < count) ok_ = false;
    return ok_;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

bool ReadServerName(Reader list, std::string& name) {
  Reader names = list.Take(list.Number(2));
  if (!list.Ok() || list.Left() != 0) return false;
  while (names.Left() > 0) {
    std::uint32_t type = names.Number(1);
    std::uint32_t length = names.Number(2);
    Reader value = names.Take(length);
    if (!names.Ok()) return false;
    // One host name only (RFC 6066); the first counts.
    if (type == 0 && name.empty()) {
      if (length == 0) return false;
      name.assign(reinterpret_cast<const char*>(value.Here()), length);
    }
  }
  return true;
}

bool ReadAlpn(Reader extension, bool& offersHttp11) {
  Reader list = extension.Take(extension.Number(2));
  if (!extension.Ok() || extension.Left() != 0) return false;
  offersHttp11 = false;
  while (list.Left() > 0) {
    std::uint32_t length = list.Number(1);
    Reader protocol = list.Take(length);
    if (!list.Ok() || length == 0) return false;
    if (length == 8 &&
        std::string_view(reinterpret_cast<const char*>(protocol.Here()), 8) == "http/1.1") {
      offersHttp11 = true;
    }
  }
  return true;
}

HelloStatus ReadHelloBody(Reader body, ClientHello& hello) {
  body.Skip(2 + 32);          // legacy version, random
  body.Skip(body.Number(1));  // session id
  std::uint32_t suites = body.Number(2);
  if (suites == 0 || suites % 2 != 0) return HelloStatus::kMalformed;
  body.Skip(suites);
  std::uint32_t compressions = body.Number(1);
  if (compressions == 0) return HelloStatus::kMalformed;
  body.Skip(compressions);
  if (!body.Ok()) return HelloStatus::kMalformed;
  hello.offersHttp11 = true;
  if (body.Left() == 0) return HelloStatus::kHello;  // no extensions at all
  Reader extensions = body.Take(body.Number(2));
  if (!body.Ok() || body.Left() != 0) return HelloStatus::kMalformed;
  bool sawName = false;
  bool sawAlpn = false;
  while (extensions.Left() > 0) {
    std::uint32_t type = extensions.Number(2);
    Reader extension = extensions.Take(extensions.Number(2));
    if (!extensions.Ok()) return HelloStatus::kMalformed;
    if (type == kServerNameExtension) {
      // A second server_name extension would let two readers disagree.
      if (sawName || !ReadServerName(extension, hello.serverName)) return HelloStatus::kMalformed;
      sawName = true;
    } else if (type == kAlpnExtension) {
      if (sawAlpn || !ReadAlpn(extension, hello.offersHttp11)) return HelloStatus::kMalformed;
      sawAlpn = true;
    }
  }
  return HelloStatus::kHello;
}

}  // namespace

ClientHello ReadClientHello(const std::uint8_t* data, std::size_t size) {
  ClientHello hello;
  if (size == 0) return hello;
  if (data[0] != kHandshakeRecord) {
    hello.status = HelloStatus::kNotTls;
    return hello;
  }
  if (size >= 2 && data[1] != 0x03) {
    hello.status = HelloStatus::kNotTls;
    return hello;
  }
  // Gather the handshake bytes of consecutive handshake records until the
  // ClientHello's own length is covered.
  std::uint8_t message[kMaxClientHello + 4];
  std::size_t messageSize = 0;
  std::size_t at = 0;
  std::size_t wanted = 0;  // 0 until the handshake header is in
  while (true) {
    if (size - at < 5) return hello;
    if (data[at] != kHandshakeRecord || data[at + 1] != 0x03) {
      hello.status = HelloStatus::kMalformed;
      return hello;
    }
    std::size_t length = static_cast<std::size_t>(data[at + 3] << 8 | data[at + 4]);
    if (length == 0 || length > 16384 + 2048) {
      hello.status = HelloStatus::kMalformed;
      return hello;
    }
    std::size_t available = size - at - 5;
    std::size_t take = length < available ? length : available;
    if (messageSize + take > sizeof message) {
      hello.status = HelloStatus::kMalformed;
      return hello;
    }
    std::memcpy(message + messageSize, data + at + 5, take);
    messageSize += take;
    if (wanted == 0 && messageSize >= 4) {
      if (message[0] != kClientHelloType) {
        hello.status = HelloStatus::kMalformed;
        return hello;
      }
      wanted = 4 + (static_cast<std::size_t>(message[1]) << 16 | message[2] << 8 | message[3]);
      if (wanted > sizeof message) {
        hello.status = HelloStatus::kMalformed;
        return hello;
      }
    }
    if (take < length) {
      // This record is still arriving.
      if (wanted != 0 && messageSize >= wanted) break;
      return hello;
    }
    at += 5 + length;
    if (wanted != 0 && messageSize >= wanted) break;
  }
  hello.consumed = at;
  hello.status = ReadHelloBody(Reader(message + 4, wanted - 4), hello);
  if (hello.status == HelloStatus::kHello && !hello.serverName.empty() &&
      !IsPlainHostName(hello.serverName)) {
    hello.status = HelloStatus::kMalformed;
  }
  return hello;
}

bool IsPlainHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace lumarkin::gateway
