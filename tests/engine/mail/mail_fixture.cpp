#include "tests/engine/mail/mail_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mail_test {

namespace fs = std::filesystem;

namespace {

// The sink. It keeps each message as message-<n>.env (the envelope, the time
// it came, and the headers as Python's own mail parser reads them) and
// message-<n>.eml (the data), each written beside and renamed into place.
constexpr char kSinkScript[] = R"PY(
import asyncio, os, signal, ssl, sys, time
from email import message_from_bytes, policy
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

mode, folder, port, argument = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
address = sys.argv[5]
counts = {"message": 0, "refused": 0, "arrival": 0, "login": 0}

def store(name, data):
    temporary = os.path.join(folder, "." + name)
    with open(temporary, "wb") as file:
        file.write(data)
    os.rename(temporary, os.path.join(folder, name))

def count(kind):
    counts[kind] += 1
    return counts[kind]

def one_line(text):
    return str(text).replace("\r", "\\r").replace("\n", "\\n")

class Handler:
    async def handle_DATA(self, server, session, envelope):
        if mode == "refuse" and counts["refused"] < argument:
            store("refused-%d" % count("refused"), b"")
            return "554 5.7.1 Not now"
        if mode == "slow":
            store("arrival-%d" % count("arrival"), b"")
            await asyncio.sleep(argument)
        n = count("message")
        parsed = message_from_bytes(envelope.original_content, policy=policy.default)
        head = "MAIL FROM:%s\nRECEIVED:%f\n" % (envelope.mail_from, time.time())
        head += "".join("RCPT TO:%s\n" % r for r in envelope.rcpt_tos)
        head += "".join("PARSED %s: %s\n" % (k, one_line(v)) for k, v in parsed.items())
        fields = ("From", "To", "Cc", "Bcc", "Reply-To", "Sender")
        addresses = [a.addr_spec for f in fields for h in parsed.get_all(f, []) for a in h.addresses]
        head += "ADDRESSES:%s\n" % " ".join(addresses)
        store("message-%03d.env" % n, head.encode())
        store("message-%03d.eml" % n, envelope.original_content)
        return "250 2.0.0 Stored"

# The one account of the login modes: user "supervisor", password from the
# file "password" beside the sink's folder. Every attempt is noted.
def authenticate(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(folder, "..", "password"), "rb") as file:
        right = file.read()
    store("login-%d" % count("login"), b"")
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"supervisor"
          and auth_data.password == right)
    if ok:
        return AuthResult(success=True)
    return AuthResult(success=False, handled=False,
                      message="535 5.7.8 Sorry, that user name and password are not known here")

async def hold(reader, writer):
    store("arrival-%d" % count("arrival"), b"")
    await asyncio.sleep(3600)

async def main():
    loop = asyncio.get_running_loop()
    if mode == "stall":
        server = await asyncio.start_server(hold, address, port)
    else:
        context = None
        if mode in ("tls", "login", "login-tls"):
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(os.path.join(folder, "..", "sink.crt"),
                                    os.path.join(folder, "..", "sink.key"))
        handler = Handler()
        if mode == "login":
            # STARTTLS first; AUTH only after it; no mail without a login.
            factory = lambda: SMTP(handler, hostname="sink.test", tls_context=context,
                                   require_starttls=True, auth_required=True,
                                   authenticator=authenticate)
            server = await loop.create_server(factory, address, port)
        elif mode == "login-tls":
            # TLS from the first byte (the port 465 way).
            factory = lambda: SMTP(handler, hostname="sink.test", auth_required=True,
                                   auth_require_tls=False, authenticator=authenticate)
            server = await loop.create_server(factory, address, port, ssl=context)
        else:
            server = await loop.create_server(
                lambda: SMTP(handler, hostname="sink.test", tls_context=context), address, port)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    store("port", str(server.sockets[0].getsockname()[1]).encode())
    await stop.wait()
    server.close()

asyncio.run(main())
)PY";

// A certificate nobody vouches for, for a sink that offers STARTTLS.
constexpr char kSinkKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgmgIc8Wt3yz68vaQ7
dfWRUm9Z9MWeWYuyJGyUbOmhMaGhRANCAAQlxjGCY/QbmJxkaOjsbTFbPyg+Qvsc
CRkF/R0+LlS91mEMveA9SGGw6Og0RoYscUXK8Gr1IAkPmkmpABZ61b9K
-----END PRIVATE KEY-----
)";
constexpr char kSinkCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUJIpQFb9kxmckoXKA6SFWbLOYJ2YwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxMjE4MTE1NloYDzIxMjYxMTE4
MTgxMTU2WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQlxjGCY/QbmJxkaOjsbTFbPyg+QvscCRkF/R0+LlS91mEMveA9SGGw
6Og0RoYscUXK8Gr1IAkPmkmpABZ61b9Ko2QwYjAdBgNVHQ4EFgQUQOMMwBki6h24
ksAkUrvb8nGyyPswHwYDVR0jBBgwFoAUQOMMwBki6h24ksAkUrvb8nGyyPswDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQCJRiJ3o7sQ6UTwFDx2oezPqRSnu/mfEcqZyy9Glf6NTwIgEETSWepphS4lVYFQ
hYv51FjP9uwXqLtR888dCjTWaKs=
-----END CERTIFICATE-----
)";

constexpr char kStandInSendmail[] = R"SH(#!/bin/sh
folder=$(dirname "$0")
n=1
while [ -e "$folder/sendmail-$n.args" ]; do n=$((n + 1)); done
printf '%s\n' "$@" > "$folder/sendmail-$n.args"
printf '%s' "${LD_PRELOAD-unset}" > "$folder/sendmail-$n.preload"
cat > "$folder/.sendmail-$n.in"
mv "$folder/.sendmail-$n.in" "$folder/sendmail-$n.in"
if [ -e "$folder/fail" ]; then rm -f "$folder/fail"; exit 75; fi
exit 0
)SH";

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

const char* ModeName(SmtpSink::Mode mode) {
  switch (mode) {
    case SmtpSink::Mode::kAccept:
      return "accept";
    case SmtpSink::Mode::kRefuse:
      return "refuse";
    case SmtpSink::Mode::kSlow:
      return "slow";
    case SmtpSink::Mode::kStall:
      return "stall";
    case SmtpSink::Mode::kTls:
      return "tls";
    case SmtpSink::Mode::kLogin:
      return "login";
    case SmtpSink::Mode::kLoginTls:
      return "login-tls";
  }
  return "accept";
}

int CountFiles(const std::string& folder, const std::string& prefix) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

TemporaryWindows::TemporaryWindows() {
  std::string pattern = (fs::temp_directory_path() / "lumarkin-mail-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* previous = std::getenv("WINDIR")) {
    hadWindir_ = true;
    previousWindir_ = previous;
  }
  setenv("WINDIR", path_.c_str(), 1);
}

TemporaryWindows::~TemporaryWindows() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  if (hadWindir_) {
    setenv("WINDIR", previousWindir_.c_str(), 1);
  } else {
    unsetenv("WINDIR");
  }
}

std::vector<std::string> ReceivedMessage::HeaderLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(data.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string ReceivedMessage::Header(const std::string& name) const {
  std::string value;
  bool inField = false;
  for (const std::string& line : HeaderLines()) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (inField) value += line;
      continue;
    }
    if (inField) break;
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == Lower(name)) {
      inField = true;
      value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
  }
  return value;
}

std::string ReceivedMessage::Body() const {
  std::size_t end = data.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : data.substr(end + 4);
}

std::string ReceivedMessage::Parsed(const std::string& name) const {
  for (const auto& [field, value] : parsed) {
    if (Lower(field) == Lower(name)) return value;
  }
  return {};
}

SmtpSink::SmtpSink(const std::string& folder, Mode mode, double argument, int port,
                   const std::string& address) {
  std::string pattern = folder + "/sink-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  std::string script = folder + "/smtp_sink.py";
  WriteFile(script, kSinkScript);
  if (mode == Mode::kTls || mode == Mode::kLogin || mode == Mode::kLoginTls) {
    WriteFile(folder + "/sink.key", kSinkKey);
    WriteFile(folder + "/sink.crt", kSinkCertificate);
  }

  std::vector<std::string> arguments = {
      "/usr/bin/python3",       script, ModeName(mode), folder_, std::to_string(port),
      std::to_string(argument), address};
  std::vector<char*> argv;
  for (std::string& argument_ : arguments) argv.push_back(argument_.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string errors = folder_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  child_ = child;

  std::string portFile = folder_ + "/port";
  bool up = WaitUntil(
      [&] {
        return access(portFile.c_str(), F_OK) == 0 || waitpid(child_, nullptr, WNOHANG) == child_;
      },
      20s);
  if (up && access(portFile.c_str(), F_OK) == 0) port_ = std::atoi(ReadWholeFile(portFile).c_str());
}

SmtpSink::~SmtpSink() {
  Stop();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::string SmtpSink::errors() const {
  return folder_.empty() ? "no folder for the sink" : ReadWholeFile(folder_ + "/stderr");
}

void SmtpSink::Stop() {
  if (child_ <= 0) return;
  kill(child_, SIGTERM);
  if (!WaitUntil([&] { return waitpid(child_, nullptr, WNOHANG) == child_; }, 5s)) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  child_ = -1;
}

std::vector<ReceivedMessage> SmtpSink::Messages() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("message-", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".eml") == 0) {
      names.push_back(name.substr(0, name.size() - 4));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<ReceivedMessage> messages;
  for (const std::string& name : names) {
    ReceivedMessage message;
    message.data = ReadWholeFile(folder_ + "/" + name + ".eml");
    std::istringstream envelope(ReadWholeFile(folder_ + "/" + name + ".env"));
    std::string line;
    while (std::getline(envelope, line)) {
      auto value = [&](const std::string& prefix) { return line.substr(prefix.size()); };
      if (line.rfind("MAIL FROM:", 0) == 0) {
        message.mailFrom = value("MAIL FROM:");
      } else if (line.rfind("RCPT TO:", 0) == 0) {
        message.recipients.push_back(value("RCPT TO:"));
      } else if (line.rfind("RECEIVED:", 0) == 0) {
        message.receivedAt = std::atof(value("RECEIVED:").c_str());
      } else if (line.rfind("ADDRESSES:", 0) == 0) {
        std::istringstream words(value("ADDRESSES:"));
        std::string address;
        while (words >> address) message.headerAddresses.push_back(address);
      } else if (line.rfind("PARSED ", 0) == 0) {
        std::size_t colon = line.find(": ", 7);
        if (colon != std::string::npos) {
          message.parsed.emplace_back(line.substr(7, colon - 7), line.substr(colon + 2));
        }
      }
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

std::string WriteSinkCertificate(const std::string& folder) {
  std::string path = folder + "/trusted.crt";
  WriteFile(path, kSinkCertificate, 0644);
  return path;
}

int SmtpSink::Logins() const { return CountFiles(folder_, "login-"); }

int SmtpSink::Refusals() const { return CountFiles(folder_, "refused-"); }

int SmtpSink::Arrivals() const { return CountFiles(folder_, "arrival-"); }

int FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(probe);
  return port;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string WriteStandInSendmail(const std::string& folder) {
  std::string path = folder + "/sendmail";
  WriteFile(path, kStandInSendmail, 0700);
  return path;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  WriteFile(path, content);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool LoggingMailer::PollUntil(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    mailer.Poll();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void LoggingMailer::PollFor(std::chrono::milliseconds duration) {
  PollUntil([] { return false; }, duration);
}

std::size_t LoggingMailer::LogLinesWith(const std::string& text) const {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

lumarkin::filter::Violation MailedViolation(const std::string& program, const std::string& seen) {
  using namespace lumarkin::filter;
  Violation violation;
  violation.time = std::time(nullptr);
  violation.pid = 4242;
  violation.uid = 0;
  violation.program = program;
  violation.kind = ViolationKind::kPhrase;
  violation.level = 2;
  violation.entry = "[fuck][you]";
  violation.seen = seen;
  violation.actions = kActionCensor | kActionLog | kActionEmail;
  return violation;
}

}  // namespace mail_test
