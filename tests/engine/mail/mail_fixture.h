// Helpers for the mail tests and benchmarks: a temporary Windows directory,
// a local SMTP sink run as a real process (Python's aiosmtpd, from the
// system's /usr/bin/python3), a stand-in sendmail program, and a Mailer
// whose log lines are kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/mail/mail.h"

namespace mail_test {

using namespace std::chrono_literals;

// A fresh folder that is also the Windows directory (WINDIR) while the object
// lives; removed with everything in it at the end.
class TemporaryWindows {
 public:
  TemporaryWindows();
  ~TemporaryWindows();
  TemporaryWindows(const TemporaryWindows&) = delete;
  TemporaryWindows& operator=(const TemporaryWindows&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previousWindir_;
  bool hadWindir_ = false;
};

// One message as the sink stored it.
struct ReceivedMessage {
  std::string mailFrom;                 // the envelope's sender
  std::vector<std::string> recipients;  // the envelope's recipients
  double receivedAt = 0;                // seconds since 1970, when the sink took it
  std::string data;                     // the message, as it came after DATA
  // The header fields as Python's mail parser reads them (encoded words
  // decoded), and every address it finds in From, To, Cc, Bcc, Reply-To and
  // Sender.
  std::vector<std::pair<std::string, std::string>> parsed;
  std::vector<std::string> headerAddresses;

  // The header lines, unfolded continuation lines kept as they are.
  std::vector<std::string> HeaderLines() const;
  // The value of the first header field `name` (case-insensitive), folds
  // undone; empty when absent.
  std::string Header(const std::string& name) const;
  std::string Body() const;
  // The parsed value of field `name` (case-insensitive); empty when absent.
  std::string Parsed(const std::string& name) const;
};

// A local SMTP server on 127.0.0.1 (or another address of this machine), a
// child process of the test.
//   kAccept  stores every message;
//   kRefuse  refuses the first `count` messages with 554 at the end of the
//            data, then stores;
//   kSlow    waits `seconds` after the end of the data before storing it and
//            saying 250;
//   kStall   takes connections and never says a word;
//   kTls     stores every message, and offers STARTTLS with a certificate
//            nobody vouches for (but CertificateFile, for 127.0.0.1);
//   kLogin   wants STARTTLS, then a login (user "supervisor", the password
//            in the file "password" of `folder`), before it takes mail;
//   kLoginTls the same login, over TLS from the first byte (smtps).
class SmtpSink {
 public:
  enum class Mode { kAccept, kRefuse, kSlow, kStall, kTls, kLogin, kLoginTls };

  // Starts the sink in a folder of its own under `folder`, on `address` and
  // `port` (0: a free port). started() tells whether it came up.
  SmtpSink(const std::string& folder, Mode mode, double argument = 0, int port = 0,
           const std::string& address = "127.0.0.1");
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  // What the sink wrote on its standard error, to show when it did not start.
  std::string errors() const;

  std::vector<ReceivedMessage> Messages() const;
  // Messages refused so far (kRefuse).
  int Refusals() const;
  // Login attempts so far (kLogin, kLoginTls).
  int Logins() const;
  // Connections taken so far (kStall), or ends of data reached (kSlow).
  int Arrivals() const;
  // Ends the sink (the port is free again afterwards).
  void Stop();

 private:
  std::string folder_;
  pid_t child_ = -1;
  int port_ = 0;
};

// The sink's certificate (for 127.0.0.1), written into `folder`; its path.
std::string WriteSinkCertificate(const std::string& folder);

// A port of 127.0.0.1 that nothing listens on (just now).
int FreePort();

// Polls `condition` every millisecond until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A program standing in for sendmail in `folder`: each run stores its
// arguments (one a line) in sendmail-<n>.args, its standard input in
// sendmail-<n>.in and its LD_PRELOAD (or "unset") in sendmail-<n>.preload;
// while a file "fail" lies beside it, a run removes it and ends with 75.
// Returns the program's path.
std::string WriteStandInSendmail(const std::string& folder);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

// A Mailer whose log lines are kept, polled the way the engine polls it.
struct LoggingMailer {
  std::vector<std::string> log;
  lumarkin::filter::Mailer mailer{[this](const std::string& line) { log.push_back(line); }};

  // Polls the mailer every 2 ms until `condition` holds or the time is up.
  bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Polls for `duration`.
  void PollFor(std::chrono::milliseconds duration);
  std::size_t LogLinesWith(const std::string& text) const;
};

// A violation to be mailed.
lumarkin::filter::Violation MailedViolation(const std::string& program, const std::string& seen);

}  // namespace mail_test
