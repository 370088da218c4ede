// The engine's end of the violation reports (format/report.h), the one way
// in for every violation, whoever saw it: a listening socket in the runtime
// folder, on which each program's report comes on a connection of its own,
// and the TLS gateway's channel (a socket pair made here, whose other end
// each gateway process the engine starts is handed), both read by a thread
// of the receiver's own as soon as a report arrives, so that a flood (of
// junk, of connections, of reports) delays nobody else's report for longer
// than it takes to read it.
//
// Each report is checked against the engine's own copy of the image it
// names (by generation; the receiver keeps the last few images, since a
// program takes up a new one only at its next call) and becomes a Violation
// whose level, actions and entry text are the image's; only the program's
// name and the text seen come from the report, made safe to show. A hit of
// a subscribed host list is looked up again in the engine's own copy of the
// host set it names (the last few are kept too), and the list's name, the
// listed name and the level come from there. A program's process and user
// come from the kernel. The gateway's records name the program behind each
// connection as the gateway checked it; they are taken only from the
// gateway's channel, and only when the kernel says their sender is of the
// gateway's account, and read by the same image as a program's: whatever
// else a record carries, the level, the actions and the entry's text are
// the engine's own.
//
// Losses are counted per uid and told in the log (at most one summary line
// per uid every lossSummaryInterval): reports a program could not send (the
// count it carries on its next report), reports beyond a program's rate,
// reports beyond the queue, and reports that name no entry of a known image;
// and what the gateway dropped of each account's (beyond the account's rate,
// which the gateway keeps, or for want of room in the channel), as it tells
// it. Connections from users that may not report are closed unread and
// counted too, as are records on the gateway's channel from any other
// account than the gateway's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/reports/violation.h"

namespace lumarkin::filter {

class HostSetView;

struct ReceiverLimits {
  double reportsPerSecond = 50;   // per sending process
  double burst = 200;             // per sending process
  std::size_t queueLimit = 4096;  // violations waiting for Drain
  std::size_t connections = 512;  // open at once
  std::size_t connectionsPerUser = 64;
  std::chrono::milliseconds connectionIdle{2000};  // a connection that sends nothing is closed
  std::chrono::milliseconds lossSummaryInterval{10000};
  // The account whose records the gateway's channel takes: the engine's
  // own (-1), which every gateway it starts runs as.
  uid_t gatewayUid = static_cast<uid_t>(-1);
};

class ReportReceiver {
 public:
  ReportReceiver();
  ~ReportReceiver();  // Close
  ReportReceiver(const ReportReceiver&) = delete;
  ReportReceiver& operator=(const ReportReceiver&) = delete;

  // Listens on kReportSocketName in `folder` (replacing a socket of this
  // user's left behind), makes the gateway's channel and starts the
  // receiver's thread. Only programs that `admit` approves (by their user
  // id, as the kernel tells it; called on the receiver's thread) are read.
  // With `everyone`, other users may connect (the machine-wide service);
  // `admit` still decides. False, and nothing left open, when the socket,
  // the channel or the thread cannot be made.
  bool Open(const std::string& folder, std::function<bool(uid_t)> admit, bool everyone = false,
            const ReceiverLimits& limits = {});
  // An image now in force (its bytes as published, its generation stamped):
  // reports that name it are read by it from now on. Thread-safe.
  void AddImage(std::shared_ptr<const std::vector<std::uint8_t>> image);
  // A host set of the subscribed lists, before it is announced: reports of
  // its hits (format/report.h) are read by it from now on. Thread-safe.
  void AddHostSet(std::shared_ptr<const HostSetView> set);
  // Hands every violation taken in since the last call to `deliver`, in the
  // order they came, and the lines about losses that are due to `log`.
  void Drain(const std::function<void(const Violation&)>& deliver,
             const std::function<void(const std::string&)>& log);
  // Ends the thread and removes the socket. Reports not yet drained are
  // dropped.
  void Close();
  bool IsOpen() const { return thread_.joinable(); }
  // The gateway's end of its channel (SOCK_SEQPACKET, one GatewayReport a
  // message), for every gateway process to inherit; open while the receiver
  // is, -1 otherwise. Its other end, the engine's, closes with the receiver
  // (or with the engine), which tells the gateway to end.
  int GatewayChannel() const { return gatewayEnd_; }

  struct Inbox;  // what the thread and Drain share

 private:
  std::shared_ptr<Inbox> inbox_;
  std::thread thread_;
  int wakeFd_ = -1;
  int gatewayEnd_ = -1;
  std::string path_;
  std::chrono::milliseconds summaryInterval_{10000};
};

}  // namespace lumarkin::filter
