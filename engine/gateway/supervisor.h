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
// The gateway's violation reports go to the engine's report receiver
// (engine/reports/receiver.h) over the channel the receiver made: each
// gateway process inherits its end. When the engine's end closes, because
// the engine stopped for good or died, the gateway ends by itself.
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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  int reportChannel = -1;             // the gateway's end of the receiver's channel
                                      // (the supervisor keeps a copy of its own)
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
  // gateway can run, or none could report (no channel): then ProxyPort() is
  // 0.
  bool Start(const GatewayPlan& plan, std::string& problem);
  // Ends the gateway (SIGTERM, then SIGKILL after 2 s) and releases the
  // listeners and the channel.
  void Stop();
  bool Running() const { return watcher_.joinable(); }
  // The PROXY listener's port on 127.0.0.1, or 0.
  std::uint16_t ProxyPort() const { return proxyPort_; }
  // The gateway's process id at the moment (0 between processes).
  pid_t Pid() const { return pid_.load(); }

  // Hands over, on the caller's thread, the log lines of the watcher (a
  // restart, said once per minute at most).
  void Drain(const std::function<void(const std::string&)>& log);

 private:
  // Ends the process, its watcher and the channel; the listeners stay.
  void EndProcess();
  bool Spawn(std::string& problem);
  void Watch();
  void Say(const std::string& line);

  GatewayPlan plan_;
  int proxyListener_ = -1;
  int redirectListener_ = -1;
  int gatewayEnd_ = -1;  // the supervisor's copy of the channel's gateway end
  int wake_ = -1;        // eventfd: the watcher is to stop
  std::uint16_t proxyPort_ = 0;
  std::atomic<pid_t> pid_{0};
  int pidfd_ = -1;
  std::thread watcher_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace lumarkin::filter
