// The TLS gateway (gateway/gateway.h) as the engine runs it: gateway.exe,
// found beside the engine library, in a process of its own, watched by a
// thread of the engine's and started again within a second whenever it ends
// without being told to.
//
// The engine, not the gateway, holds the listening sockets (127.0.0.1, a
// port of the kernel's choosing for the sockets module's PROXY connections;
// the service's fixed port for nftables redirects). Each gateway process
// gets them as inherited descriptors, so the port published in the control
// block stays the same across restarts, and a connection that arrives while
// the gateway restarts waits in the listener's queue instead of failing.
//
// The gateway's violation reports come back over a SOCK_SEQPACKET socket
// pair made here (gateway/report_channel.h): the engine trusts the program
// they name, since only the process it started holds the other end. When
// the engine's end closes, because the engine stopped for good or died, the
// gateway ends by itself.
//
// Lifetime: Start keeps a gateway that already runs for the same plan (a
// reload, Stop followed at once by Start, leaves it running: it takes up
// every new image by itself); it stops for good when the supervisor is
// destroyed, which the engine's state is when the library is unloaded after
// the final Stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/reports/violation.h"

namespace lumarkin::filter {

struct GatewayPlan {
  std::string program;                // gateway.exe
  std::string runtimeFolder;          // where the engine publishes the image
  std::string authorityFolder;        // the authority's files (made before)
  std::set<uid_t> proxyUids;          // who may use the PROXY listener
  int redirectPort = 0;               // the nftables redirect listener, 0: none
  std::set<uid_t> redirectUids;       // the supervised accounts
  int resolverPort = 0;               // the service's resolver on 127.0.0.1, 0: the system's
  std::string refusedAddressesFile;   // DNS-over-HTTPS addresses they may not reach, or ""
  std::string passthroughFile;        // the supervisor's pass-through hosts, or ""
  std::int64_t passthroughStamp = 0;  // its modification time (a change restarts)
  bool operator==(const GatewayPlan&) const = default;
};

// gateway.exe in the folder of the library that holds this code, or "".
std::string GatewayProgramBesideEngine();

class GatewaySupervisor {
 public:
  GatewaySupervisor() = default;
  ~GatewaySupervisor();
  GatewaySupervisor(const GatewaySupervisor&) = delete;
  GatewaySupervisor& operator=(const GatewaySupervisor&) = delete;

  // Runs a gateway for `plan`: keeps the one running when its plan is the
  // same, else ends it and starts another on the same listeners (the
  // redirect one while its port stays). False, with `problem`, when no
  // gateway can run (then ProxyPort() is 0).
  bool Start(const GatewayPlan& plan, std::string& problem);
  // Ends the gateway (SIGTERM, then SIGKILL after 2 s) and releases the
  // listeners and the channel.
  void Stop();
  bool Running() const { return watcher_.joinable(); }
  // The PROXY listener's port on 127.0.0.1, or 0.
  std::uint16_t ProxyPort() const { return proxyPort_; }
  // The gateway's process id at the moment (0 between processes).
  pid_t Pid() const { return pid_.load(); }

  // Hands over, on the caller's thread, the violations reported since the
  // last call (each with the program's pid and name, or its uid, as the
  // gateway saw them; every text made safe) and the log lines of the
  // watcher (a restart, said once per minute at most) and of the reports
  // the gateway dropped (beyond an account's rate, or for want of room in
  // the channel): one line per uid every kLossLinePause at most.
  void Drain(const std::function<void(const Violation&)>& deliver,
             const std::function<void(const std::string&)>& log, int limit = 1000);

 private:
  struct Losses {
    std::uint64_t overRate = 0;
    std::uint64_t noRoom = 0;
  };
  // Ends the process, its watcher and the channel; the listeners stay.
  void EndProcess();
  bool Spawn(std::string& problem);
  void Watch();
  void Say(const std::string& line);

  GatewayPlan plan_;
  int proxyListener_ = -1;
  int redirectListener_ = -1;
  int channel_ = -1;     // the engine's end
  int gatewayEnd_ = -1;  // handed to each gateway process
  int wake_ = -1;        // eventfd: the watcher is to stop
  std::uint16_t proxyPort_ = 0;
  std::atomic<pid_t> pid_{0};
  int pidfd_ = -1;
  std::thread watcher_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::map<uid_t, Losses> losses_;  // the Drain's thread's
  std::chrono::steady_clock::time_point nextLossLines_{};
};

}  // namespace lumarkin::filter
