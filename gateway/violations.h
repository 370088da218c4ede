// Where the gateway's violations go: to the engine that started it, over
// the channel it handed over (--engine-fd), as format/report.h's
// GatewayReport: which entry of which image (or which list of which host
// set) was hit and the text seen, naming the program the module handed over
// (pid and name) or, for a redirected connection without the module, the
// uid that owns the connecting socket. The engine takes the level, the
// actions and the entry's text from its own copy of the image. Run on its
// own, the gateway writes one line each on the standard error instead,
// every outside text made safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumarkin::gateway {

struct Violation {
  std::uint8_t kind = 0;               // kEntry* of format/image.h
  std::uint64_t generation = 0;        // of the image the entry is in
  std::uint32_t index = 0;             // the entry's index in the image; for a
                                       // host list's hit, the list's in the set
  std::uint64_t hostSet = 0;           // for a host list's hit, the set's generation
  std::string seen;                    // the text seen (raw bytes); for a host
                                       // list's hit, the name looked up
  std::uint32_t pid = 0;               // the program, when the sockets module named it
  std::string program;                 // its short name, when known
  uid_t uid = static_cast<uid_t>(-1);  // the owner of the connecting socket
  // For the standard error's line alone; the engine has its own.
  std::uint8_t level = 0;    // 1 to 3
  std::uint16_t actions = 0;  // kAction*: what the entry's level does
  std::string entry;          // the entry as typed ("<list>: <name>" for a list's)
  std::string serverName;     // the connection's TLS server name, or ""
};

class ViolationSink {
 public:
  virtual ~ViolationSink() = default;
  // False when the violation could not go out (no room for it).
  virtual bool Report(const Violation& violation) = 0;
  // What the gateway dropped of `uid`'s violations: `overRate` beyond the
  // account's rate, `noRoom` for want of room. False when this could not
  // go out either (the gateway keeps the counts for the next try).
  virtual bool Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) = 0;
};

// Logs each violation and loss on the standard error.
class LogViolationSink : public ViolationSink {
 public:
  bool Report(const Violation& violation) override;
  bool Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) override;
};

// Sends each violation and loss to the engine as a GatewayReport, without
// waiting: one the engine has no room for is not sent.
class ChannelViolationSink : public ViolationSink {
 public:
  explicit ChannelViolationSink(int fd) : fd_(fd) {}
  bool Report(const Violation& violation) override;
  bool Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) override;

 private:
  int fd_;
};

}  // namespace lumarkin::gateway
