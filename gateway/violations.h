// Where the gateway's violations go: to the engine that started it, over
// the channel it handed over (report_channel.h), naming the program the
// module handed over (pid and name) or, for a redirected connection
// without the module, the uid that owns the connecting socket; or, run on
// its own, one line each on the standard error, every outside text made
// printable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumarkin::gateway {

struct Violation {
  std::uint8_t kind = 0;               // kEntry* of format/image.h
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

// Sends each violation and loss to the engine as a ChannelReport, without
// waiting: one the engine has no room for is not sent.
class ChannelViolationSink : public ViolationSink {
 public:
  explicit ChannelViolationSink(int fd) : fd_(fd) {}
  bool Report(const Violation& violation) override;
  bool Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) override;

 private:
  int fd_;
};

// A text from outside made fit for one line of a log: printable ASCII
// kept, everything else as \xHH, at most `limit` bytes of the input.
std::string Printable(const std::string& text, std::size_t limit = 96);

}  // namespace lumarkin::gateway
