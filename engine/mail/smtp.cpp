// Sending a message by SMTP, through libcurl's multi interface so that Stop
// can cut a transfer off at any point.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/curl_ready.h"
#include "engine/mail/address.h"
#include "engine/mail/advice.h"
#include "engine/mail/worker.h"
#include "platform/safe_text.h"

namespace lumarkin::filter::mail {

namespace {

struct Upload {
  const std::string* message;
  std::size_t offset = 0;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* userdata) {
  auto* upload = static_cast<Upload*>(userdata);
  std::size_t room = size * count;
  std::size_t left = upload->message->size() - upload->offset;
  std::size_t take = std::min(room, left);
  std::memcpy(buffer, upload->message->data() + upload->offset, take);
  upload->offset += take;
  return take;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* state = static_cast<Mailer::State*>(clientp);
  std::lock_guard lock(state->mutex);
  if (state->abortRequested) return CURL_SOCKET_BAD;
  curl_socket_t socket =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) state->sockets.push_back(socket);
  return socket;
}

int CloseSocket(void* clientp, curl_socket_t socket) {
  auto* state = static_cast<Mailer::State*>(clientp);
  std::lock_guard lock(state->mutex);
  std::erase(state->sockets, socket);
  return close(socket);
}

std::string SmtpUrl(const MailSettings& settings) {
  // The path names this machine in the greeting (EHLO).
  std::string greeting = IsHostName(settings.machineName) ? settings.machineName : "localhost";
  return std::string(settings.implicitTls ? "smtps://" : "smtp://") + *UrlHost(settings.mailHost) +
         ":" + std::to_string(settings.mailPort) + "/" + greeting;
}

// The server's replies as libcurl sees them; the last one that said no is
// what the supervisor is shown, in the server's own words. Only what the
// server sends is looked at: what this side sends holds the login.
struct ServerReplies {
  std::string lastRefusal;
};

int WatchReplies(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  if (type != CURLINFO_HEADER_IN || size < 3) return 0;
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line[0] == '4' || line[0] == '5') {
    static_cast<ServerReplies*>(userdata)->lastRefusal = platform::SafeText(std::string(line), 200);
  }
  return 0;
}

// A text with every occurrence of `secret` blotted out.
std::string WithoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// What a transfer's options point to, from its start to its end.
struct Transfer {
  Transfer(const MailSettings& settings, const std::string& message)
      : mailbox("<" + settings.supervisorAddress + ">"),
        recipients(curl_slist_append(nullptr, mailbox.c_str())),
        upload{&message},
        url(SmtpUrl(settings)) {}
  ~Transfer() { curl_slist_free_all(recipients); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  char error[CURL_ERROR_SIZE] = "";
  std::string mailbox;
  curl_slist* recipients;
  Upload upload;
  std::string url;
  ServerReplies replies;
};

// The server, the sender and the recipient, and the message itself.
void SetMessage(CURL* easy, const MailSettings& settings, Transfer& transfer) {
  curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, settings.implicitTls ? "smtps" : "smtp");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_MAIL_FROM, transfer.mailbox.c_str());
  curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, transfer.recipients);
  // libcurl doubles a dot that begins a line and ends the data itself.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(easy, CURLOPT_READDATA, &transfer.upload);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(transfer.upload.message->size()));
}

// TLS and the login.
void SetSecurity(CURL* easy, const MailSettings& settings) {
  // TLS: required (CURLUSESSL_ALL) for a mail server that is not on this
  // machine, tried (CURLUSESSL_TRY) for one that is. As curl's SMTP example
  // warns, "try" can be stripped: whoever sits between this machine and the
  // server can remove the STARTTLS offer from the server's reply and read or
  // change the message, which names the violations. So a message to another
  // machine goes only over TLS, with the certificate and the host name
  // checked, and is held (and the log says why) while the server offers no
  // TLS; only a server on this machine itself (its own mail system, which
  // often offers none) gets it in clear, since it crosses no network.
  // A login never goes in clear, not even to this machine: the password
  // would be readable to anyone who can watch loopback traffic or stands in
  // for the server on its port.
  bool local = IsOnThisMachine(settings.mailHost) && settings.mailUser.empty();
  curl_easy_setopt(easy, CURLOPT_USE_SSL,
                   static_cast<long>(local ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  if (!settings.trustedCertificates.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.trustedCertificates.c_str());
  }
  if (!settings.mailUser.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, settings.mailUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.mailPassword.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

// The server's replies watched, the time limits, and the sockets opened
// where Stop can cut them off.
void SetConnection(CURL* easy, Mailer::State& state, Transfer& transfer) {
  const MailSettings& settings = state.settings;
  long seconds =
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings.sendTimeout).count());
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, WatchReplies);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &transfer.replies);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.sendTimeout.count()));
  // Also bounds the wait for the reply to QUIT when the connection closes.
  curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, seconds));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer cut off while resolving leaves the resolver thread behind
  // instead of waiting for it.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &state);
}

// Runs the transfer until it ends or Stop asks for an end (`cutOff`).
CURLMcode Perform(Mailer::State& state, CURLM* multi, bool& cutOff) {
  int running = 1;
  CURLMcode status = CURLM_OK;
  while (true) {
    if (state.abortRequested) {
      cutOff = true;
      break;
    }
    status = curl_multi_perform(multi, &running);
    if (status != CURLM_OK || running == 0) break;
    status = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (status != CURLM_OK) break;
  }
  return status;
}

// Why the server did not take the message, with what to do about it.
std::string Refusal(CURL* easy, const MailSettings& settings, CURLcode code,
                    const Transfer& transfer) {
  if (code == CURLE_USE_SSL_FAILED) {
    return "mail server " + settings.mailHost + " port " + std::to_string(settings.mailPort) +
           " offers no STARTTLS, and " +
           (settings.mailUser.empty()
                ? "mail to a server that is not on this machine goes only over TLS (it "
                  "would cross the network in clear)"
                : "a login goes only over TLS (the password would go in clear)") +
           ". " + Advice(code, 0, settings);
  }
  long verifyResult = 0;  // X509_V_OK
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  long reply = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
  std::string reason = "mail server " + settings.mailHost + " port " +
                       std::to_string(settings.mailPort) + ": " +
                       (transfer.error[0] != '\0' ? transfer.error : curl_easy_strerror(code));
  if (!transfer.replies.lastRefusal.empty()) {
    reason += "; the server said \"" + transfer.replies.lastRefusal + "\"";
  } else if (reply != 0) {
    reason += " (reply " + std::to_string(reply) + ")";
  }
  std::string advice = Advice(code, verifyResult, settings);
  if (!advice.empty()) reason += ". " + advice;
  return reason;
}

// How the transfer ended.
SendResult Outcome(Mailer::State& state, CURL* easy, CURLM* multi, CURLMcode status, bool cutOff,
                   const Transfer& transfer) {
  CURLcode code = CURLE_OK;
  if (!cutOff && status == CURLM_OK) {
    int left = 0;
    while (CURLMsg* done = curl_multi_info_read(multi, &left)) {
      if (done->msg == CURLMSG_DONE) code = done->data.result;
    }
  }
  SendResult result{SendOutcome::kFailed, ""};
  if (!cutOff && status == CURLM_OK && code == CURLE_OK) {
    result.outcome = SendOutcome::kDelivered;  // the server took it, even if Stop came meanwhile
  } else if (cutOff || state.abortRequested) {
    result.outcome = SendOutcome::kCutOff;
  } else if (status != CURLM_OK) {
    result.reason = curl_multi_strerror(status);
  } else {
    result.reason = Refusal(easy, state.settings, code, transfer);
  }
  return result;
}

}  // namespace

SendResult SendBySmtp(Mailer::State& state, const std::string& message) {
  const MailSettings& settings = state.settings;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return {SendOutcome::kFailed, "libcurl could not start a transfer"};
  }
  Transfer transfer(settings, message);
  SetMessage(easy, settings, transfer);
  SetSecurity(easy, settings);
  SetConnection(easy, state, transfer);
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(state.mutex);
    state.multi = multi;
  }

  bool cutOff = false;
  CURLMcode status = Perform(state, multi, cutOff);
  SendResult result = Outcome(state, easy, multi, status, cutOff, transfer);
  result.reason = WithoutSecret(result.reason, settings.mailPassword);
  {
    std::lock_guard lock(state.mutex);
    state.multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  // Closes the connection kept for reuse, saying QUIT; Stop cuts that off too
  // by shutting the socket down.
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace lumarkin::filter::mail
