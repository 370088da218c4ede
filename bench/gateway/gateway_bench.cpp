// Benchmarks of the TLS gateway, each beside going direct in the same run:
// nginx with TLS on loopback as the web server (a throwaway authority), a
// filter image with phrases in force, gateway.exe started as the engine
// would, and a client that comes as the sockets module's redirect does.
//
//   TimeToFirstByte   a new connection, TLS handshake, GET of a 2 KiB page,
//                     until its first byte (the leaf already cached):
//                     median and p99
//   MintLeaf          a leaf for a name not seen before, asked of the
//                     signer process as the gateway asks it: p99
//   Throughput        a 1 GiB body over one connection, text/plain (scanned)
//                     or application/octet-stream (passed on unscanned):
//                     MiB/s, and the gateway's CPU seconds per GiB
//   Parallel          50 connections at once, each a 32 MiB body of either
//                     kind: MiB/s of them all, and the gateway's CPU seconds
//                     per GiB
//   KeptAliveMemory   the gateway's resident memory with 1,000 kept-alive
//                     connections that sit idle after one request each
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/publish/image_writer.h"
#include "gateway/tls_authority.h"
#include "gateway/tls_leaves.h"
#include "tests/gateway/fixture.h"

namespace {

namespace fs = std::filesystem;
using gateway_test::Client;
using gateway_test::Process;

// The body of Throughput, exactly 1 GiB. The constructor writes big.txt as 1,024 blocks of exactly
// 1 MiB. A read that comes back shorter than this is treated as a cut body.
constexpr std::size_t kBigBody = 1024u * 1024 * 1024;
// Each Parallel connection's body, written as part.txt in 32 blocks of 1 MiB. With 50 connections,
// one round moves 50 x 32 = 1,600 MiB.
constexpr std::size_t kParallelBody = 32u * 1024 * 1024;
constexpr int kParallelConnections = 50;
// The name every client asks for, both in StartTls and in the Host header of each request.
constexpr char kServerName[] = "good.lumarkin.test";

// Everything the benchmarks share: a temporary folder, the published filter image, and the nginx
// and gateway processes. Rig() builds it once. The gateway's ports are known only after its first
// line of output has been parsed.
class BenchRig {
 public:
  // Raises the open-file limit to the hard maximum first, since KeptAliveMemory holds 1,000
  // connections at once. The image is published into the runtime folder before the gateway is
  // started with that folder as --runtime.
  BenchRig() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    char pattern[] = "/tmp/lumarkin-gateway-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    fs::create_directories(folder_ + "/web/www");
    fs::create_directories(folder_ + "/runtime");
    fs::create_directories(folder_ + "/nginx/temp");
    // perm_options::replace sets exactly rwx for the owner, whatever the umask left.
    fs::permissions(folder_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    gateway_test::MakeWebCertificates(folder_ + "/web");

    // Paragraphs are appended until the page holds at least 2,048 bytes, giving the 2 KiB page of
    // TimeToFirstByte.
    std::string page = "<!DOCTYPE html><html><body>";
    while (page.size() < 2048) page += "<p>An ordinary paragraph of a small page.</p>\n";
    std::ofstream(folder_ + "/web/www/small.html") << page << "</body></html>\n";
    {
      std::ofstream big(folder_ + "/web/www/big.txt", std::ios::binary);
      std::string block;
      while (block.size() < (1u << 20)) block += "a line of ordinary text to fill the file up.\n";
      // Lines are repeated past 1 MiB and then cut to exactly 1 MiB, so both files are whole
      // multiples of it.
      block.resize(1u << 20);
      // kBigBody / block.size() = 1,024 blocks. The part.txt loop below writes 32.
      for (std::size_t i = 0; i < kBigBody / block.size(); ++i) big << block;
      std::ofstream part(folder_ + "/web/www/part.txt", std::ios::binary);
      for (std::size_t i = 0; i < kParallelBody / block.size(); ++i) part << block;
    }
    // The same bytes as a download nobody scans.
    fs::create_symlink("big.txt", folder_ + "/web/www/big.bin");
    // The .bin links serve the same bytes as the .txt files. nginx's types block maps bin to
    // application/octet-stream and txt to text/plain, so only the declared type differs between
    // the two kinds of download.
    fs::create_symlink("part.txt", folder_ + "/web/www/part.bin");

    gateway_test::ImageEntries entries;
    // Three phrase entries and one blocked host. Publish gives each of them level 1.
    entries.phrases = {"[fuck][you]", "[dildo]", "[ass,cunt,twat][,hole]"};
    entries.hosts = {"blocked.lumarkin.test"};
    // Any failure in the constructor throws. Since Rig() is first called inside a benchmark,
    // nothing runs without the whole rig.
    if (!publisher_.Open(folder_ + "/runtime")) throw std::runtime_error("publisher");
    Publish(entries);

    // The port is taken from the kernel by a bind to port 0. The socket is then closed and the
    // number written into nginx's configuration.
    nginxPort_ = FreePort();
    // nginx runs in the foreground with one worker and keeps all of its paths inside the folder.
    // The keep-alive limits of 600 s and 1,000,000 requests keep idle kept-alive connections open
    // while KeptAliveMemory holds them.
    std::ofstream(folder_ + "/nginx/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 16384;\n"
        << "error_log " << folder_ << "/nginx/error.log warn;\npid " << folder_
        << "/nginx/nginx.pid;\nevents { worker_connections 8192; }\nhttp {\n"
        << "  types { text/html html; text/plain txt; application/octet-stream bin; }\n  access_log off;\n"
        << "  client_body_temp_path " << folder_ << "/nginx/temp/body;\n"
        << "  proxy_temp_path " << folder_ << "/nginx/temp/proxy;\n"
        << "  fastcgi_temp_path " << folder_ << "/nginx/temp/fastcgi;\n"
        << "  uwsgi_temp_path " << folder_ << "/nginx/temp/uwsgi;\n"
        << "  scgi_temp_path " << folder_ << "/nginx/temp/scgi;\n"
        << "  keepalive_timeout 600s;\n  keepalive_requests 1000000;\n"
        << "  server {\n    listen 127.0.0.1:" << nginxPort_ << " ssl;\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    ssl_certificate " << folder_ << "/web/good.pem;\n"
        << "    ssl_certificate_key " << folder_ << "/web/good.key;\n"
        << "    root " << folder_ << "/web/www;\n  }\n}\n";
    nginx_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", folder_ + "/nginx", "-c",
                                 folder_ + "/nginx/nginx.conf", "-e", folder_ + "/nginx/error.log"},
        std::map<std::string, std::string>{}, folder_ + "/nginx/stderr.log");
    // Waits for the pid file for up to 100 x 50 ms = 5 s. It carries on without error if the file
    // never appears.
    for (int i = 0; i < 100 && !fs::exists(folder_ + "/nginx/nginx.pid"); ++i) usleep(50000);

    // LUMARKIN_BENCH_GATEWAY: another build's gateway.exe, to compare, with
    // its defaults as this build's has its own (a loop per core).
    const char* program = std::getenv("LUMARKIN_BENCH_GATEWAY");
    // The gateway listens on port 0 and reports its port itself. Its idle timeout of 600,000 ms
    // matches nginx's 600 s keep-alive. The per-account limit of 4,096 lies above the 1,000
    // connections this one process opens.
    std::vector<std::string> arguments{program != nullptr ? program : GATEWAY_PROGRAM,
                                       "--runtime", folder_ + "/runtime", "--ca-dir",
                                       folder_ + "/ca", "--listen", "127.0.0.1:0",
                                       "--idle-timeout-ms", "600000", "--max-per-account", "4096"};
    // SSL_CERT_FILE is the variable OpenSSL reads for its default trust file. It points the
    // gateway at the throwaway authority that signed nginx's certificate.
    gateway_ = std::make_unique<Process>(
        arguments,
        std::map<std::string, std::string>{{"SSL_CERT_FILE", folder_ + "/web/upstream-ca.pem"}},
        folder_ + "/gateway.log");
    int redirect = 0;
    // Parses the gateway's first line. For example, "gateway ready proxy=40123 redirect=40124"
    // sets gatewayPort_ to 40123. Anything other than both numbers throws.
    if (std::sscanf(gateway_->FirstLine().c_str(), "gateway ready proxy=%d redirect=%d",
                    &gatewayPort_, &redirect) != 2) {
      throw std::runtime_error("the gateway did not start");
    }
  }
  // Stops the gateway before nginx, then closes the publisher, and only then removes the folder
  // all three use.
  ~BenchRig() {
    gateway_.reset();
    nginx_.reset();
    publisher_.Close();
    fs::remove_all(folder_);
  }

  // Builds a filter image from the entries with the system, phrase scanning and domain scanning
  // switched on, and censoring set for Levels[0]. Domains come from entries.hosts; the groups list
  // stays empty. Publishes the result through the runtime folder.
  void Publish(const gateway_test::ImageEntries& entries) {
    OptionsRecord record{};
    ScanList phrases{};
    ScanList domains{};
    ScanList groups{};
    record.EnableSystem = record.EnablePhraseScanning = record.EnableDomainScanning = 1;
    record.Levels[0].Censor = 1;
    auto add = [](ScanList& list, const std::string& text) {
      ScanElement& element = list.Elements[list.Count++];
      element.Level = 1;
      // strncpy copies at most sizeof Text - 1 bytes. The list starts value-initialised, so the
      // last byte stays zero and the text is always terminated.
      std::strncpy(element.Text, text.c_str(), sizeof element.Text - 1);
    };
    for (const std::string& phrase : entries.phrases) add(phrases, phrase);
    for (const std::string& host : entries.hosts) add(domains, host);
    std::vector<std::uint8_t> image =
        lumarkin::filter::BuildImage(record, &phrases, &domains, &groups, 1).bytes;
    publisher_.Publish(image);
  }

  // A TLS connection to the web server, direct or through the gateway.
  std::unique_ptr<Client> Connect(bool throughGateway) const {
    // Through the gateway, the client connects to the gateway's port and passes nginx's port and
    // this process's id along. It then trusts the gateway's own authority under ca/. Going direct,
    // it trusts the web server's authority. Any failure throws.
    auto client = std::make_unique<Client>();
    bool ok = throughGateway ? client->Connect(gatewayPort_, nginxPort_, getpid())
                             : client->Connect(nginxPort_, 0, 0);
    ok = ok && client->StartTls(kServerName, throughGateway ? folder_ + "/ca/gateway-ca.pem"
                                                            : folder_ + "/web/upstream-ca.pem");
    if (!ok) throw std::runtime_error("cannot connect");
    return client;
  }
  pid_t GatewayPid() const { return gateway_->Pid(); }
  const std::string& Folder() const { return folder_; }

 private:
  // Returns a loopback port that was free when the kernel chose it.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  std::string folder_;
  lumarkin::filter::Publisher publisher_;
  std::unique_ptr<Process> nginx_;
  std::unique_ptr<Process> gateway_;
  int nginxPort_ = 0;
  int gatewayPort_ = 0;
};

BenchRig& Rig() {
  // Built on the first call and destroyed at exit, so nginx and the gateway start only once a
  // benchmark runs.
  static BenchRig rig;
  return rig;
}

// For example, Request("small.html", true) gives "GET /small.html HTTP/1.1", then Host:
// good.lumarkin.test, Accept-Encoding: gzip, Connection: close and an empty line. Without close,
// the connection stays open after the response.
std::string Request(const char* path, bool close) {
  return std::string("GET /") + path + " HTTP/1.1\r\nHost: " + kServerName +
         "\r\nAccept-Encoding: gzip\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Nearest rank with rounding, on a copy so the caller's order is kept. An empty input gives 0.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 500 values at share 0.99: 0.99 x 499 + 0.5 = 494.51, so the index is 494. At share 0.5 the
  // index is 250.
  std::size_t at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void TimeToFirstByte(benchmark::State& state) {
  const bool throughGateway = state.range(0) == 1;
  // A warm-up connection outside the timed loop, so the leaf for kServerName is minted before any
  // iteration is timed. Its client is dropped at once.
  Rig().Connect(throughGateway);  // the leaf is minted and cached
  std::vector<double> times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto client = Rig().Connect(throughGateway);
    client->Send(Request("small.html", true));
    // The clock stops at the first bytes read, not at the whole page. The status check is made on
    // those bytes.
    std::string first = client->ReadUntil([](const std::string& got) { return !got.empty(); });
    auto end = std::chrono::steady_clock::now();
    if (first.rfind("HTTP/1.1 200", 0) != 0) state.SkipWithError("no page");
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["median_ms"] = Percentile(times, 0.5);
  state.counters["p99_ms"] = Percentile(times, 0.99);
  state.SetLabel(throughGateway ? "through the gateway" : "direct");
}
BENCHMARK(TimeToFirstByte)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void MintLeaf(benchmark::State& state) {
  // A separate authority in mint-ca, so the gateway's own ca/ folder is left alone.
  std::string folder = Rig().Folder() + "/mint-ca";
  lumarkin::gateway::EnsureAuthority(folder, "bench@here");
  // As the gateway mints: each leaf is asked of the signer process.
  lumarkin::gateway::SignerProcess signer;
  std::string problem;
  if (!signer.Start(folder, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  lumarkin::gateway::LeafMinter minter(signer);
  std::vector<double> times;
  std::size_t serial = 0;
  for (auto _ : state) {
    // A new name each iteration (host0.bench.example, host1.bench.example and so on), so every
    // leaf is minted rather than found.
    std::string name = "host" + std::to_string(serial++) + ".bench.example";
    auto start = std::chrono::steady_clock::now();
    X509* leaf = minter.Leaf(name);
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(leaf);
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  state.counters["median_ms"] = Percentile(times, 0.5);
  state.counters["p99_ms"] = Percentile(times, 0.99);
}
BENCHMARK(MintLeaf)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// CPU seconds a process has used (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may contain spaces, so fields are read after the last ')'. The
  // +2 skips ") ", so the first field read is field 3. utime and stime are fields 14 and 15,
  // counted in clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0;
  long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads a whole response to a "Connection: close" request; its bytes.
std::size_t ReadToClose(Client& client) {
  // Reads until SSL_read returns 0 or less, when the peer closes or an error occurs. The count
  // includes the response headers.
  std::size_t total = 0;
  char buffer[65536];
  while (true) {
    int got = SSL_read(client.Ssl(), buffer, sizeof buffer);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

void Report(benchmark::State& state, bool throughGateway, std::size_t bytes, double seconds,
            double gatewayCpu) {
  // For example, 1,024 MiB in 2 s gives 512 MiB/s. A gateway CPU use of 1.5 s over the same run
  // gives 1.5 s per GiB and 0.75 cores.
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["MiB_per_s"] = mib / seconds;
  // What the gateway itself spends, whatever else the machine runs.
  if (throughGateway) {
    state.counters["gateway_cpu_s_per_GiB"] = gatewayCpu / (mib / 1024.0);
    // How many cores' worth the gateway kept busy.
    state.counters["gateway_cores"] = gatewayCpu / seconds;
  }
}

// Arguments: through the gateway (1) or direct (0); binary (1) or text (0).
void Throughput(benchmark::State& state) {
  const bool throughGateway = state.range(0) == 1;
  const bool binary = state.range(1) == 1;
  for (auto _ : state) {
    auto client = Rig().Connect(throughGateway);
    client->Send(Request(binary ? "big.bin" : "big.txt", true));
    // The CPU sample is taken after the request is sent. The gateway's time for the request before
    // that point is outside the figure, as is the handshake inside Connect.
    const double cpuBefore = CpuSeconds(Rig().GatewayPid());
    auto start = std::chrono::steady_clock::now();
    const std::size_t total = ReadToClose(*client);
    auto end = std::chrono::steady_clock::now();
    // The total includes headers, so a body that stops short leaves it below kBigBody.
    if (total < kBigBody) state.SkipWithError("the body was cut short");
    double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    Report(state, throughGateway, total, seconds, CpuSeconds(Rig().GatewayPid()) - cpuBefore);
  }
  state.SetLabel(std::string(throughGateway ? "through the gateway" : "direct") +
                 (binary ? ", binary" : ", text"));
}
BENCHMARK(Throughput)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Many busy connections at once, each read by a thread of its own.
void Parallel(benchmark::State& state) {
  const bool throughGateway = state.range(0) == 1;
  const bool binary = state.range(1) == 1;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> clients;
    // All 50 connections, with their handshakes, are made before the clock starts. Each thread
    // writes only to its own slot in totals, so the threads share no counter.
    for (int i = 0; i < kParallelConnections; ++i) clients.push_back(Rig().Connect(throughGateway));
    const double cpuBefore = CpuSeconds(Rig().GatewayPid());
    auto start = std::chrono::steady_clock::now();
    std::vector<std::size_t> totals(clients.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      readers.emplace_back([&, i] {
        clients[i]->Send(Request(binary ? "part.bin" : "part.txt", true));
        totals[i] = ReadToClose(*clients[i]);
      });
    }
    for (std::thread& reader : readers) reader.join();
    auto end = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (std::size_t got : totals) {
      if (got < kParallelBody) state.SkipWithError("a body was cut short");
      total += got;
    }
    double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    Report(state, throughGateway, total, seconds, CpuSeconds(Rig().GatewayPid()) - cpuBefore);
  }
  state.SetLabel(std::string(throughGateway ? "through the gateway" : "direct") +
                 (binary ? ", binary" : ", text"));
}
BENCHMARK(Parallel)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reads VmRSS from /proc/<pid>/status in KiB. It returns -1 when the line is not found.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Opens count connections through the gateway, each with one request that keeps the connection
// alive. It reads each page up to "</html>" and holds all the clients until the end of the
// iteration, when they are destroyed.
void KeptAliveMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long before = ResidentKiB(Rig().GatewayPid());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(Rig().Connect(true));
      clients.back()->Send(Request("small.html", false));
      std::string page = clients.back()->ReadUntil(
          [](const std::string& got) { return got.find("</html>") != std::string::npos; });
      if (page.find("</html>") == std::string::npos) state.SkipWithError("no page");
    }
    // Waits half a second before the second reading of the gateway's VmRSS.
    usleep(500000);
    long after = ResidentKiB(Rig().GatewayPid());
    state.counters["gateway_RSS_MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["before_MiB"] = static_cast<double>(before) / 1024.0;
    // For example, growth of 40,000 KiB over 1,000 connections gives 40 KiB per connection.
    state.counters["KiB_per_connection"] =
        static_cast<double>(after - before) / static_cast<double>(count);
  }
}
// One iteration is enough, since the loop itself is the measurement of 1,000 connections.
BENCHMARK(KeptAliveMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
