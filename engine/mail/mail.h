// Mail to the supervisor about violations.
//
// The engine hands every violation whose level asks for e-mail to a Mailer;
// a worker thread of the Mailer gathers them into batches and sends each
// batch as one plain-text message to the supervisor's address: by SMTP
// (libcurl; STARTTLS or TLS from the first byte, required for a server on
// another machine and for a login, tried for one on this machine without a
// login: smtp.cpp) when a mail host is set, otherwise through the system's
// own mail route, sendmail.
//
// Threads. Start, Submit, Poll and Stop are called on the engine's thread
// (the launcher's one thread) and never wait on the network: Submit only
// queues, Poll only writes the log lines the worker left for it, Stop waits
// at most `stopWait` for a send in progress. The log sink is called only
// from Start, Poll and Stop.
//
// Batching. A batch collects what arrives within `batchWindow` of its first
// violation; two messages are at least `leastGap` apart; at most
// `queueLimit` violations wait, and the count of those left out is told in
// the next message. A failed send is retried after `firstRetryWait`, the
// wait doubling with each further failure up to `longestRetryWait`; the log
// gets one line when a streak of failures begins and one when mail goes
// through again.
//
// The spool. What is waiting (the batch being sent, the queue, the count
// left out, the time of the last message and the failure streak) is kept in
// the spool file across Stop and Start and across runs of the launcher. It
// is rewritten whole (temporary file in the same folder, flushed, renamed
// over it, mode 0600) after every send attempt and at Stop; Start reads it
// back, and a damaged spool counts as empty. A batch leaves the spool only
// once its send is confirmed (the server's reply to the end of the data, or
// sendmail's exit status 0). Stop ends the worker before it returns: a send
// still running after `stopWait` is cut off (its connection shut down, or
// sendmail killed), stays in the spool and is sent again after the next
// Start. An SMTP transaction cut off before the server's final reply is not
// delivered, so nothing is lost and nothing is sent twice; the one exception
// is SMTP's own: a server that stored the message but whose reply never
// arrived sees it a second time.
//
// Since Stop and the destructor end the worker, no code of this library runs
// after them and the engine may be unloaded. libcurl itself may leave a
// name-resolver thread behind when a transfer is cut off during resolution,
// so the first SMTP Start keeps libcurl loaded for the rest of the process.
//
// This header is the mailer's interface; its parts, one file each:
// address.cpp (what the options hold, checked), message.cpp (the message
// composed), spool.cpp (the spool file), smtp.cpp and sendmail.cpp (the two
// ways out), mailer.cpp (batching, retries, the worker, Start and Stop).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/reports/violation.h"

struct OptionsRecord;

namespace lumarkin::filter {

struct MailSettings {
  bool enabled = false;           // EnableNotification
  std::string supervisorName;     // SupervisorName (shown, never trusted)
  std::string supervisorAddress;  // SupervisorAddress
  std::string mailHost;           // MailHost: empty = hand to sendmail
  int mailPort = 25;              // MailPort
  // The login, when the server wants one (settings/mail_login.h): never
  // logged, never shown. A login goes only over TLS.
  std::string mailUser;
  std::string mailPassword;
  bool implicitTls = false;  // TLS from the first byte (smtps, port 465) in place of STARTTLS
  std::string loginProblem;  // why the stored password could not be taken; empty = none
  // The certificates that vouch for the server, a PEM file; empty = the
  // system's store.
  std::string trustedCertificates;
  std::string spoolPath;    // keeps pending mail across Stop/Start and restarts; empty = none
  std::string statusPath;   // the last send's outcome, for the Status page (status.h); empty = none
  std::string machineName;  // for the subject; empty = this machine's host name
  std::string profile;      // the engine's profile, for the subject; empty = the shared one
  std::string sendmailPath = "/usr/sbin/sendmail";

  std::chrono::milliseconds batchWindow{2000};  // from a batch's first violation to its send
  std::chrono::milliseconds leastGap{60000};    // between two messages
  std::chrono::milliseconds firstRetryWait{60000};
  std::chrono::milliseconds longestRetryWait{30 * 60000};
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds sendTimeout{120000};  // one SMTP exchange or sendmail run, whole
  std::chrono::milliseconds stopWait{1000};       // how long Stop lets a send in progress finish
  std::size_t queueLimit = 100;                   // violations waiting for a message

  bool operator==(const MailSettings&) const = default;
};

// The mail settings of an options record, with the given spool file and this
// machine's host name, and the login stored beside the options in the
// Windows directory (settings/mail_login.h). A MailPort of 0 (a record never
// loaded) means 25.
MailSettings MailSettingsFromOptions(const OptionsRecord& options, const std::string& spoolPath);

// Why mail cannot go anywhere with these settings ("no supervisor address
// is set", "the mail server port 0 is not a port number"), whether or not
// notification is on; empty when it can.
std::string MailSettingsProblem(const MailSettings& settings);

// True for a plain mailbox "local@domain": the local part dot-separated words
// of letters, digits and !#$%&'*+-/=?^_`{}~ (no '|'), the domain
// dot-separated labels of letters, digits and inner hyphens; nothing else (no
// blanks, quotes, angle brackets, commas, control bytes, non-ASCII), at most
// 64 bytes before the '@' and 254 in all.
bool IsPlainMailbox(const std::string& address);

class Mailer {
 public:
  using LogSink = std::function<void(const std::string& line)>;  // writes one FILT.LOG line

  explicit Mailer(LogSink log);
  ~Mailer();  // Stop, when started
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // Takes up the spool and starts the worker. With notification off nothing
  // starts and the spool stays as it is. With notification on but no usable
  // address, mail host or port, nothing starts either, and the first
  // violation submitted gets one log line saying why. A Start while started
  // stops first.
  void Start(const MailSettings& settings);
  // Queues a violation whose actions hold kActionEmail (others are ignored).
  // Never blocks.
  void Submit(const Violation& violation);
  // Writes the log lines the worker left. Never blocks.
  void Poll();
  // Lets a send in progress finish for up to `stopWait`, then cuts it off;
  // ends the worker, keeps what is pending in the spool, writes the last log
  // lines. Does nothing when not started.
  void Stop();

  struct State;  // shared with the worker thread

 private:
  void EmitLog();

  LogSink log_;
  std::shared_ptr<State> state_;
  std::thread worker_;
  bool started_ = false;
  std::string inactiveReason_;  // why violations are not mailed, with notification on
  bool inactiveReasonLogged_ = false;
  std::vector<std::string> pendingLog_;  // the engine thread's own lines, for the next Poll
};

}  // namespace lumarkin::filter
