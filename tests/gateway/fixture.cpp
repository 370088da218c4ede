/*
 * Supplies the gateway tests' rig: throwaway certificates made with OpenSSL, child processes whose
 * first output line is read over a pipe, a small HTTP/1.1 response reader, a client that connects
 * to the gateway with an optional PROXY header and then TLS, and helpers that compress bodies.
 * Rig's constructor keeps a fixed order: the certificates are written before the web server
 * starts, and the image is published before the gateway starts. The web server's first line gives
 * the ports, including the name server's, and the gateway is then started with that resolver. A
 * Client is used in order: Connect, then StartTls if needed, then Send and ReadUntil or ReadAll.
 */
#include "tests/gateway/fixture.h"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/publish/image_writer.h"
#include "gateway/proxy_header.h"
#include "options/varnosk.h"

namespace gateway_test {
namespace {

namespace fs = std::filesystem;

// Truncates, so a name served twice holds only the newer bytes.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

// A file that does not exist yet, such as a log nobody has written, comes back as "" because the
// failed stream inserts nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---- Certificates for the stand-in server -----------------------------------

struct Made {
  // Both pointers are owned by the caller and released together by Free.
  X509* certificate;
  EVP_PKEY* key;
};

// With no issuer the result is a self-signed CA (CA:TRUE, keyCertSign). With an issuer it is a
// leaf signed by the issuer's key that carries `altNames`. The day counts are relative to now: -1
// and 30 give a certificate valid from a day ago to 30 days ahead, and -30 and -1 give one that
// has already expired.
Made MakeCertificate(const std::string& commonName, const std::string& altNames, const Made* issuer,
                     long notBeforeDays, long notAfterDays) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  // The +1 keeps the serial above zero: random() masked to 31 bits can be 0.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(random() & 0x7FFFFFFF) + 1);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as its issuer.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->certificate) : name);
  X509_gmtime_adj(X509_getm_notBefore(x), notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfterDays * 86400L);
  X509_set_pubkey(x, key);
  X509V3_CTX context;
  // The context names the issuer's certificate so that extensions referring to the issuer resolve.
  // For a self-signed certificate, x is both issuer and subject.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer->certificate : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  };
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers every extension added above.
  X509_sign(x, issuer != nullptr ? issuer->key : key, EVP_sha256());
  return {x, key};
}

// Writes `base`.pem and `base`.key; the private key is written without a passphrase.
void Save(const Made& made, const std::string& base) {
  FILE* file = std::fopen((base + ".pem").c_str(), "w");
  PEM_write_X509(file, made.certificate);
  std::fclose(file);
  file = std::fopen((base + ".key").c_str(), "w");
  PEM_write_PrivateKey(file, made.key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

void Free(Made& made) {
  X509_free(made.certificate);
  EVP_PKEY_free(made.key);
}

}  // namespace

// ---- Process ----------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& errorFile) {
  // O_CLOEXEC keeps the child's copies of both pipe ends from outliving exec; dup2 onto fd 1
  // clears the flag on the one the program keeps.
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  // Child side: stdout goes to the pipe and stderr is appended to errorFile, or inherited if that
  // cannot be opened. `env` is added to the inherited environment. If exec fails, _exit(127)
  // closes the pipe, so FirstLine returns "".
  if (pid_ == 0) {
    dup2(pipes[1], 1);
    int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (error >= 0) dup2(error, 2);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent drops its write end so a read sees end of file once the child exits.
  close(pipes[1]);
  out_ = pipes[0];
}

Process::~Process() {
  Stop();
  if (out_ >= 0) close(out_);
}

// Reads one byte at a time so nothing past the first newline is taken from the pipe. It polls in
// 100 ms slices until the deadline. End of file, a read error, or the timeout all give "", even
// when part of a line has been read.
std::string Process::FirstLine(std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out_, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) continue;
    char c;
    if (read(out_, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

// Reaps an exited child and clears pid_, so every later call, Stop included, does nothing to a pid
// that may have been reused.
bool Process::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// SIGTERM, then up to 50 checks 20 ms apart (about 1 s) before SIGKILL and a blocking wait.
void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---- Responses ----------------------------------------------------------------

std::vector<Response> ParseResponses(const std::string& raw, std::vector<bool> headRequests) {
  // Each head ends at the first CRLFCRLF. The status is taken from characters 9 to 11 of the
  // status line, so "HTTP/1.1 204 No Content" gives 204. A status line shorter than 12 characters
  // stops the parse.
  std::vector<Response> responses;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    Response response;
    std::istringstream head(raw.substr(at, end - at));
    std::string line;
    std::getline(head, line);
    if (line.size() < 12) break;
    response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      // getline splits on LF only, so the CR is stripped here. Names are lower-cased, leading
      // spaces are trimmed from values, and a repeated field keeps its last value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.fields[name] = value;
    }
    at = end + 4;
    // Interim 1xx heads are dropped without using a headRequests slot, because the slot index is
    // the number of final responses kept so far.
    if (response.status < 200 && response.status != 101) continue;  // interim
    // For example, {false, true} makes the second final response bodiless, as a HEAD answer is.
    bool head_ = responses.size() < headRequests.size() && headRequests[responses.size()];
    if (head_ || response.status == 204 || response.status == 304 || response.status == 101) {
    } else if (response.fields["transfer-encoding"] == "chunked") {
      while (true) {
        std::size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) return responses;
        std::size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) {
          std::size_t trailerEnd = raw.find("\r\n", at);
          if (trailerEnd == std::string::npos) return responses;
          at = trailerEnd + 2;
          break;
        }
        // The +2 accounts for the CRLF that follows each chunk's data.
        if (at + size + 2 > raw.size()) return responses;
        response.body += raw.substr(at, size);
        at += size + 2;
      }
    } else if (response.Has("content-length")) {
      std::size_t size = std::stoul(response.fields["content-length"]);
      if (at + size > raw.size()) return responses;
      response.body = raw.substr(at, size);
      at += size;
    } else {
      response.body = raw.substr(at);
      at = raw.size();
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

// ---- Client -------------------------------------------------------------------

Client::~Client() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) close(fd_);
}

// With destinationPort 0 the connection is plain TCP, as the redirect listener expects. Otherwise
// the first bytes are a PROXY header giving this socket's own local address as the source,
// `destinationAddress`:`destinationPort` as the destination, and `pid`.
bool Client::Connect(int gatewayPort, int destinationPort, std::uint32_t pid,
                     const std::string& destinationAddress) {
  // TLS writes to a connection the gateway has closed must fail, not kill.
  signal(SIGPIPE, SIG_IGN);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_port = htons(static_cast<std::uint16_t>(gatewayPort));
  gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway) != 0) return false;
  int on = 1;
  // Without Nagle's delay, small writes such as a frame split in two go out as separate segments
  // at once.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (destinationPort == 0) return true;
  sockaddr_in source{};
  socklen_t length = sizeof source;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&source), &length);
  // Copies the gateway's address, then replaces the port and, on the next lines, the address.
  sockaddr_in destination = gateway;
  destination.sin_port = htons(static_cast<std::uint16_t>(destinationPort));
  if (inet_pton(AF_INET, destinationAddress.c_str(), &destination.sin_addr) != 1) return false;
  std::uint8_t header[64];
  std::size_t size = lumarkin::gateway::WriteProxyHeader(reinterpret_cast<sockaddr*>(&source),
                                                         reinterpret_cast<sockaddr*>(&destination),
                                                         pid, header, sizeof header);
  // The header counts as sent only if all of it went in one send.
  return send(fd_, header, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// SSL_VERIFY_PEER makes the handshake fail unless the chain leads to an authority in trustFile.
// SSL_set1_host also requires the leaf to match serverName. An empty name sends no SNI and checks
// no name. The 10 s receive timeout bounds the blocking handshake.
bool Client::StartTls(const std::string& serverName, const std::string& trustFile) {
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context_, trustFile.c_str(), nullptr);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: each protocol is preceded by its length byte, 2 for "h2" and 8 for
  // "http/1.1".
  static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                             't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(context_, kProtocols, sizeof kProtocols);
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  if (!serverName.empty()) {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
  }
  timeval timeout{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (SSL_connect(ssl_) != 1) {
    // Clears the error queue so a failed handshake leaves nothing for later OpenSSL calls to
    // report. The context and ssl_ are still freed by the destructor.
    ERR_clear_error();
    return false;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLength);
  // When no protocol was selected the length is 0 and alpn_ stays "".
  alpn_.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  // Fills Peer(): the issuer's common name (at most 255 characters) and the DNS and IP names in
  // order, joined by ", ". The reference from get1 is released at the end.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (peer != nullptr) {
    char issuer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, issuer, sizeof issuer);
    peer_.issuer = issuer;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS && name->type != GEN_IPADD) continue;
      if (!peer_.subjectAltNames.empty()) peer_.subjectAltNames += ", ";
      if (name->type == GEN_IPADD) {
        char text[64] = "?";
        const int length = ASN1_STRING_length(name->d.iPAddress);
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                  sizeof text);
        peer_.subjectAltNames += std::string("IP:") + text;
        continue;
      }
      peer_.subjectAltNames += "DNS:";
      peer_.subjectAltNames.append(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
          ASN1_STRING_length(name->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    // get0 borrows the key from the certificate, so it is not freed separately.
    EVP_PKEY* key = X509_get0_pubkey(peer);
    peer_.keyBits = EVP_PKEY_get_bits(key);
    peer_.keyType = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? "EC" : "other";
    X509_free(peer);
  }
  return true;
}

bool Client::Send(const std::string& bytes) {
  // Once StartTls has run, bytes go through TLS. Without partial-write mode, SSL_write returns a
  // positive value only after writing everything.
  if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool Client::ReadSome(std::string& into, std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  // Records already decrypted inside OpenSSL do not make the socket readable, so poll is skipped
  // when SSL_pending reports bytes; otherwise the read could wait for nothing.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
  }
  int got = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                            : static_cast<int>(recv(fd_, buffer, sizeof buffer, 0));
  if (got <= 0) {
    // WANT_READ, for example after a record that held only a session ticket, counts as progress,
    // so ReadUntil keeps looping until its deadline.
    if (ssl_ != nullptr && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) return true;
    ERR_clear_error();
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string Client::ReadAll(std::chrono::milliseconds timeout) {
  // The predicate never says enough, so this reads until close, an error, or the timeout.
  return ReadUntil([](const std::string&) { return false; }, timeout);
}

// ---- Rig ----------------------------------------------------------------------

void MakeWebCertificates(const std::string& folder) {
  // Two roots, but the stranger's certificate is never saved, so "unknown" chains to an authority
  // absent from upstream-ca.pem. good.pem is the one certificate that covers *.lumarkin.test and
  // 127.0.0.1.
  Made authority = MakeCertificate("Upstream Test CA", "", nullptr, -1, 30);
  Made stranger = MakeCertificate("Stranger CA", "", nullptr, -1, 30);
  Made good =
      MakeCertificate("good.lumarkin.test", "DNS:*.lumarkin.test,DNS:lumarkin.test,IP:127.0.0.1",
                      &authority, -1, 30);
  Made expired =
      MakeCertificate("expired.lumarkin.test", "DNS:expired.lumarkin.test", &authority, -30, -1);
  Made wrongName = MakeCertificate("other.example", "DNS:other.example", &authority, -1, 30);
  Made unknown =
      MakeCertificate("unknown.lumarkin.test", "DNS:unknown.lumarkin.test", &stranger, -1, 30);
  Save(authority, folder + "/upstream-ca");
  Save(good, folder + "/good");
  Save(expired, folder + "/expired");
  Save(wrongName, folder + "/wrongname");
  Made selfSigned =
      MakeCertificate("selfsigned.lumarkin.test", "DNS:selfsigned.lumarkin.test", nullptr, -1, 30);
  Save(unknown, folder + "/unknown");
  Save(selfSigned, folder + "/selfsigned");
  // All seven pairs are freed, including the stranger's, which is never saved.
  for (Made* made : {&authority, &stranger, &good, &expired, &wrongName, &unknown, &selfSigned}) {
    Free(*made);
  }
}

ImageEntries Rig::DefaultEntries() {
  ImageEntries entries;
  entries.phrases = {"[fuck][you]", "[dildo]"};
  entries.hosts = {"blocked.lumarkin.test"};
  return entries;
}

Rig::Rig(const ImageEntries& entries, const std::vector<std::string>& gatewayArguments,
         const std::map<std::string, std::string>& gatewayEnvironment) {
  // mkdtemp fills in the XXXXXX in place, giving a new folder for each Rig.
  char pattern[] = "/tmp/lumarkin-gateway-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = pattern;
  fs::create_directories(folder_ + "/web/www");
  fs::create_directories(folder_ + "/runtime");
  // The runtime folder is owner-only (0700) before the publisher opens it.
  fs::permissions(folder_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);

  MakeWebCertificates(folder_ + "/web");

  if (!publisher_.Open(folder_ + "/runtime")) throw std::runtime_error("publisher");
  Publish(entries);

  web_ = std::make_unique<Process>(
      std::vector<std::string>{"python3", UPSTREAM_SCRIPT, folder_ + "/web"},
      std::map<std::string, std::string>{}, folder_ + "/web.log");
  std::string ports = web_->FirstLine();
  // The web server's first line must be "PORTS tls plain name". Otherwise its log is thrown with
  // the error.
  if (std::sscanf(ports.c_str(), "PORTS %d %d %d", &tlsPort_, &plainPort_, &namePort_) != 3) {
    throw std::runtime_error("the web server did not start: " + ReadFile(folder_ + "/web.log"));
  }
  // A comment line and one name. The name server on namePort_ says where that name is.
  WriteFile(folder_ + "/passthrough.txt", "# the test's own\npinned.lumarkin.test\n");
  // Listening on port 0 lets the kernel choose; the chosen port comes back on the gateway's ready
  // line.
  std::vector<std::string> argv = {GATEWAY_PROGRAM, "--runtime",     folder_ + "/runtime",
                                   "--ca-dir",      folder_ + "/ca", "--listen",
                                   "127.0.0.1:0",   "--passthrough", folder_ + "/passthrough.txt"};
  // The web server's name server tells where the pass-through names are.
  argv.insert(argv.end(), {"--resolver", "127.0.0.1:" + std::to_string(namePort_)});
  // Caller arguments go after the defaults.
  argv.insert(argv.end(), gatewayArguments.begin(), gatewayArguments.end());
  std::map<std::string, std::string> environment = gatewayEnvironment;
  // The gateway is started with SSL_CERT_FILE pointing at the web server's authority.
  environment["SSL_CERT_FILE"] = UpstreamAuthority();
  gateway_ = std::make_unique<Process>(argv, environment, folder_ + "/gateway.log");
  std::string ready = gateway_->FirstLine();
  // The redirect port is parsed so the line must match, then discarded.
  int redirect = 0;
  if (std::sscanf(ready.c_str(), "gateway ready proxy=%d redirect=%d", &gatewayPort_, &redirect) !=
      2) {
    throw std::runtime_error("the gateway did not start: " + GatewayLog());
  }
}

Rig::~Rig() {
  // The gateway stops before the web server it talks to. Then the publisher closes, and the folder
  // goes last, logs included.
  gateway_.reset();
  web_.reset();
  publisher_.Close();
  fs::remove_all(folder_);
}

void Rig::Publish(const ImageEntries& entries) {
  // Value-initialised records leave every text byte zero, so strncpy with size − 1 always keeps a
  // terminator and cuts off longer strings.
  OptionsRecord record{};
  ScanList phrases{};
  ScanList domains{};
  ScanList groups{};
  record.EnableSystem = 1;
  record.EnablePhraseScanning = 1;
  record.EnableDomainScanning = 1;
  record.EnableLogging = entries.log ? 1 : 0;
  record.Levels[0].Censor = entries.censor ? 1 : 0;
  record.Levels[0].Log = entries.log ? 1 : 0;
  record.Levels[0].Disconnect = entries.disconnect ? 1 : 0;
  std::strncpy(record.SupervisorName, entries.supervisor.c_str(), sizeof record.SupervisorName - 1);
  std::strncpy(record.SupervisorAddress, entries.supervisorAddress.c_str(),
               sizeof record.SupervisorAddress - 1);
  auto add = [](ScanList& list, const std::string& text) {
    // Each entry is appended at Count, at level 1.
    ScanElement& element = list.Elements[list.Count++];
    element.Level = 1;
    std::strncpy(element.Text, text.c_str(), sizeof element.Text - 1);
  };
  for (const std::string& phrase : entries.phrases) add(phrases, phrase);
  for (const std::string& host : entries.hosts) add(domains, host);
  lumarkin::filter::ScheduleTable schedule;
  schedule.levels[0] = entries.levelHours;
  schedule.noInternet = entries.noInternet;
  schedule.clockOffset = entries.clockOffset;
  std::vector<std::uint8_t> image =
      lumarkin::filter::BuildImage(record, &phrases, &domains, &groups, ++generation_, schedule)
          .bytes;
  if (!publisher_.Publish(image)) throw std::runtime_error("publish");
  // Kept only after a successful publish, so Image() is the last image that went out.
  image_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(image));
}

void Rig::Serve(const std::string& name, const std::string& raw) {
  // Files live under web/www, so /name in a request maps to this file.
  WriteFile(folder_ + "/web/www/" + name, raw);
}

std::string Rig::StopGateway() {
  // The log is read after the stop so it holds what the gateway wrote while exiting.
  gateway_->Stop();
  return GatewayLog();
}

std::string Rig::RequestsLog() const { return ReadFile(folder_ + "/web/requests.log"); }
std::string Rig::SessionsLog() const { return ReadFile(folder_ + "/web/sessions.log"); }
std::string Rig::GatewayLog() const { return ReadFile(folder_ + "/gateway.log"); }

std::string Rig::Fetch(const std::string& serverName, const std::string& request, bool* handshake) {
  Client client;
  // The PROXY header names the web server's TLS port and this test process's pid.
  if (!client.Connect(gatewayPort_, tlsPort_, static_cast<std::uint32_t>(getpid()))) return "";
  bool ok = client.StartTls(serverName, GatewayAuthority());
  if (handshake != nullptr) *handshake = ok;
  if (!ok) return "";
  // Send's result is ignored; ReadAll returns whatever came back, "" on close or timeout.
  client.Send(request);
  return client.ReadAll();
}

std::string Get(const std::string& path, const std::string& host, const std::string& extra) {
  // Connection: close lets ReadAll end when the server closes. Each line in `extra` must end in
  // CRLF.
  return "GET /" + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept-Encoding: gzip, br\r\n" +
         extra + "Connection: close\r\n\r\n";
}

// ---- Codings -------------------------------------------------------------------

namespace {
// windowBits picks the wrapper: 16 + MAX_WBITS gives gzip, and MAX_WBITS alone gives the zlib
// format used by the "deflate" coding. Since the buffer is at least deflateBound, one Z_FINISH
// call finishes the stream, and total_out is its length.
std::string ZlibCode(const std::string& text, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
}  // namespace

std::string Gzip(const std::string& text) { return ZlibCode(text, 16 + MAX_WBITS); }
std::string Deflate(const std::string& text) { return ZlibCode(text, MAX_WBITS); }

std::string Brotli(const std::string& text) {
  // `size` is the buffer's capacity on input and the compressed length on output.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string Zstd(const std::string& text) {
  // A buffer of compressBound lets one call at level 3 finish; the returned size trims it.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

}  // namespace gateway_test
