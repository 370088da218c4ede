// Reading the first bytes a client sends, to decide what becomes of the
// connection: not TLS, TLS without a server name, or TLS naming a server.
// The ClientHello may come in several TLS records and several reads; the
// reader looks at everything received so far (the gateway peeks at it, so
// that the TLS library later reads the same bytes from the socket) and is
// bounded: a ClientHello longer than kMaxClientHello is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumarkin::gateway {

inline constexpr std::size_t kMaxClientHello = 16384;

enum class HelloStatus {
  kNeedMore,   // a ClientHello so far, not yet whole
  kNotTls,     // the first bytes are no TLS handshake record
  kMalformed,  // a TLS handshake record, but no well-formed ClientHello
  kHello,      // a whole ClientHello
};

struct ClientHello {
  HelloStatus status = HelloStatus::kNeedMore;
  // The host name of the server_name extension, as sent (empty: none).
  std::string serverName;
  bool offersHttp11 = false;  // ALPN lists http/1.1, or no ALPN at all
  std::size_t consumed = 0;   // bytes of the records that carried it
};

// Reads the ClientHello at the start of data[0, size).
ClientHello ReadClientHello(const std::uint8_t* data, std::size_t size);

// A name fit to put in a certificate and to look up: 1 to 253 bytes of
// letters, digits, '-', '_' and '.', no empty label, no label over 63
// bytes, no trailing dot.
bool IsPlainHostName(const std::string& name);

}  // namespace lumarkin::gateway
