// Where the gateway's violations go. Phase one logs them (one line each on
// the standard error, every outside text made printable); the engine will
// take them as reports like the sockets module's, naming the program the
// module handed over (pid and name) or, for a redirected connection
// without the module, the uid that owns the connecting socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumarkin::gateway {

struct Violation {
  std::uint8_t kind = 0;               // kEntry* of engine/image.h
  std::uint8_t level = 0;              // 1 to 3
  std::uint16_t actions = 0;           // kAction*: what the entry's level does
  std::string entry;                   // the entry as typed
  std::string seen;                    // the text seen (raw bytes, at most 96)
  std::string serverName;              // the connection's TLS server name, or ""
  std::uint32_t pid = 0;               // the program, when the sockets module named it
  std::string program;                 // its short name, when known
  uid_t uid = static_cast<uid_t>(-1);  // the owner of the connecting socket
};

class ViolationSink {
 public:
  virtual ~ViolationSink() = default;
  virtual void Report(const Violation& violation) = 0;
};

// Logs each violation on the standard error.
class LogViolationSink : public ViolationSink {
 public:
  void Report(const Violation& violation) override;
};

// A text from outside made fit for one line of a log: printable ASCII
// kept, everything else as \xHH, at most `limit` bytes of the input.
std::string Printable(const std::string& text, std::size_t limit = 96);

}  // namespace lumarkin::gateway
