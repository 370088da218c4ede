// A test message to the supervisor: what "Send Test Mail" on the
// configuration program's Status page sends. It goes the way the mailer's
// messages go (SMTP to the mail host, else the system's sendmail), at once
// and without the spool, on a thread of its own, so that the window stays
// responsive while a server is slow.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/mail/mail.h"

namespace lumarkin::filter {

class TestMail {
 public:
  // `done` gets "" when the server (or sendmail) took the message, else why
  // not; it is called once, on the sending thread, unless the destructor
  // cut the send off first.
  using Done = std::function<void(const std::string& failure)>;

  // Starts sending. Settings that cannot work (mail.h's
  // MailSettingsProblem) fail at once, on the sending thread all the same.
  TestMail(const MailSettings& settings, Done done);
  // Cuts a send in progress off and waits for the thread.
  ~TestMail();
  TestMail(const TestMail&) = delete;
  TestMail& operator=(const TestMail&) = delete;

 private:
  std::shared_ptr<Mailer::State> state_;
  std::thread thread_;
};

}  // namespace lumarkin::filter
