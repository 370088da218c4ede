// A library holding a Mailer the way the engine does, for the test that
// unloads it right after Stop.
#include "engine/mail/mail.h"

namespace {

lumarkin::filter::Mailer mailer([](const std::string&) {});

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void MailModuleStart(int port, const char* spoolPath) {
  lumarkin::filter::MailSettings settings;
  settings.enabled = true;
  settings.supervisorAddress = "supervisor@example.com";
  settings.mailHost = "127.0.0.1";
  settings.mailPort = port;
  settings.spoolPath = spoolPath;
  settings.batchWindow = std::chrono::milliseconds(0);
  settings.stopWait = std::chrono::milliseconds(200);
  mailer.Start(settings);
}

__attribute__((visibility("default"))) void MailModuleSubmit() {
  lumarkin::filter::Violation violation;
  violation.program = "curl";
  violation.seen = "unloaded";
  violation.actions = lumarkin::filter::kActionEmail;
  mailer.Submit(violation);
}

__attribute__((visibility("default"))) void MailModuleStop() { mailer.Stop(); }

}  // extern "C"
