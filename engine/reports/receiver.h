// The engine's end of the violation reports (format/report.h): a datagram
// socket in the runtime folder that the filtered programs send to without
// waiting, drained by the engine's Poll.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/reports/violation.h"

namespace lumarkin::filter {

class ReportReceiver {
 public:
  ReportReceiver() = default;
  ~ReportReceiver();
  ReportReceiver(const ReportReceiver&) = delete;
  ReportReceiver& operator=(const ReportReceiver&) = delete;

  // Binds kReportSocketName in `folder` (replacing a socket left behind),
  // taking reports only from senders that `accept` approves (by their user
  // id, as the kernel tells it). With `everyone`, other users may send to
  // it (the machine-wide service); `accept` still decides. False when the
  // socket cannot be made.
  bool Open(const std::string& folder, std::function<bool(uid_t)> accept, bool everyone = false);
  // Reads every report waiting, at most `limit`, without blocking: each
  // well-formed one from an accepted sender becomes a Violation (time now,
  // the sender's pid and uid from the kernel, every text made safe) for
  // `deliver`. A sender's count of reports it could not send, when it has
  // grown, becomes a line for `logLostReports`. Returns the reports read.
  int Drain(const std::function<void(const Violation&)>& deliver,
            const std::function<void(const std::string&)>& logLostReports, int limit = 1000);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
  std::function<bool(uid_t)> accept_;
  // Per sending process: the last count of lost reports already logged.
  std::map<pid_t, std::uint32_t> droppedLogged_;
};

}  // namespace lumarkin::filter
