/* A network client for the tests of the supervised accounts' rules, in C
 * and on bare sockets so that it builds statically as well as dynamically
 * (no name look-up, nothing of glibc's resolver).
 *
 *   net_probe dns udp|tcp ADDRESS PORT NAME   one A query (id 0x2b2b); prints
 *                                             the answer's id, rcode, A
 *                                             records and every byte
 *   net_probe tcp ADDRESS PORT                prints connected, refused,
 *                                             reset (before it was set up)
 *                                             or timeout
 *   net_probe udp ADDRESS PORT                sends "ping" on a connected
 *                                             socket; prints reply TEXT,
 *                                             refused (an ICMP error came
 *                                             back) or timeout
 *   net_probe squat PORT SECONDS              prints "squatting", then for
 *                                             SECONDS tries without pause to
 *                                             bind UDP and TCP at PORT on
 *                                             127.0.0.1 and ::1, as a user
 *                                             who wants to answer others'
 *                                             DNS would; prints "took udp
 *                                             127.0.0.1" (and the like) for
 *                                             each socket it gets, and
 *                                             answers every A query on a UDP
 *                                             one it got with 127.0.0.66
 *   net_probe hold ADDRESS PORT SECONDS       connects over TCP and prints
 *                                             "connected", then sends a byte
 *                                             every 10 ms (to port 80 as
 *                                             chunks of an HTTP request's
 *                                             body); prints "cut at N"
 *                                             (N: the wall clock in
 *                                             microseconds since 1970) as
 *                                             soon as the connection is
 *                                             reset or closed, or "open"
 *                                             after SECONDS
 *
 * With NET_PROBE_SOURCE_PORT=N in the environment, the dns, tcp and udp
 * clients send from port N (SO_REUSEADDR set; TCP closed with a reset),
 * as a program that chose its port would. With NET_PROBE_WAIT_MS=N, each
 * wait ends after N milliseconds instead of two seconds.
 *
 * The outcome goes to standard output, which depends on nothing but what
 * the network did; "elapsed_us N" (connect or exchange) goes to standard
 * error. Each wait ends after two seconds. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kDefaultWaitMs = 2000, kQueryId = 0x2b2b };

static int WaitMs(void) {
  const char* text = getenv("NET_PROBE_WAIT_MS");
  int wait = text != NULL ? atoi(text) : 0;
  return wait > 0 ? wait : kDefaultWaitMs;
}

static long long NowMicroseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static socklen_t MakeAddress(const char* text, int port, struct sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  struct sockaddr_in* v4 = (struct sockaddr_in*)out;
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)out;
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((unsigned short)port);
    return sizeof *v4;
  }
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((unsigned short)port);
    return sizeof *v6;
  }
  fprintf(stderr, "not an address: %s\n", text);
  exit(2);
}

static int Connect(const char* address, int port, int type) {
  struct sockaddr_storage target;
  socklen_t length = MakeAddress(address, port, &target);
  int fd = socket(target.ss_family, type, 0);
  if (fd < 0) {
    perror("socket");
    exit(2);
  }
  const char* sourcePort = getenv("NET_PROBE_SOURCE_PORT");
  if (sourcePort != NULL) {
    struct sockaddr_storage source;
    socklen_t sourceLength =
        MakeAddress(target.ss_family == AF_INET ? "0.0.0.0" : "::", atoi(sourcePort), &source);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (type == SOCK_STREAM) {
      /* Closed with a reset, so that no TIME_WAIT of this client holds the
       * same ports and address against the next client that chooses them:
       * whichever side closed first, the next one's connect can reuse them. */
      struct linger reset = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (bind(fd, (struct sockaddr*)&source, sourceLength) != 0) {
      perror("bind");
      exit(2);
    }
  }
  if (connect(fd, (struct sockaddr*)&target, length) != 0) return -errno;
  return fd;
}

static int Readable(int fd) {
  struct pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, WaitMs()) == 1;
}

static int ReadExactly(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (!Readable(fd)) return 0;
    ssize_t got = recv(fd, out + done, size - done, 0);
    if (got <= 0) return 0;
    done += (size_t)got;
  }
  return 1;
}

static void PrintOutcome(const char* outcome, long long start) {
  printf("%s\n", outcome);
  fprintf(stderr, "elapsed_us %lld\n", NowMicroseconds() - start);
}

static int Dns(int overTcp, const char* address, int port, const char* name) {
  unsigned char query[300];
  size_t size = 0;
  const unsigned char header[12] = {
      kQueryId >> 8, kQueryId & 0xFF, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(query, header, sizeof header);
  size = sizeof header;
  const char* label = name;
  while (*label != '\0') {
    const char* dot = strchr(label, '.');
    size_t length = dot != NULL ? (size_t)(dot - label) : strlen(label);
    if (length == 0 || length > 63 || size + length + 6 > sizeof query) return 2;
    query[size++] = (unsigned char)length;
    memcpy(query + size, label, length);
    size += length;
    label += length + (dot != NULL ? 1 : 0);
  }
  const unsigned char tail[5] = {0, 0, 1, 0, 1};
  memcpy(query + size, tail, sizeof tail);
  size += sizeof tail;

  long long start = NowMicroseconds();
  int fd = Connect(address, port, overTcp ? SOCK_STREAM : SOCK_DGRAM);
  if (fd < 0) {
    PrintOutcome(fd == -ECONNREFUSED ? "refused" : "error", start);
    return 0;
  }
  unsigned char answer[65536];
  size_t answerSize = 0;
  if (overTcp) {
    unsigned char framed[302];
    framed[0] = (unsigned char)(size >> 8);
    framed[1] = (unsigned char)(size & 0xFF);
    memcpy(framed + 2, query, size);
    unsigned char prefix[2];
    if (send(fd, framed, size + 2, MSG_NOSIGNAL) != (ssize_t)(size + 2) ||
        !ReadExactly(fd, prefix, 2)) {
      PrintOutcome("no answer", start);
      return 0;
    }
    answerSize = (size_t)(prefix[0] << 8 | prefix[1]);
    if (!ReadExactly(fd, answer, answerSize)) {
      PrintOutcome("no answer", start);
      return 0;
    }
  } else {
    if (send(fd, query, size, 0) != (ssize_t)size || !Readable(fd)) {
      PrintOutcome("no answer", start);
      return 0;
    }
    ssize_t got = recv(fd, answer, sizeof answer, 0);
    if (got < 0) {
      PrintOutcome(errno == ECONNREFUSED ? "refused" : "no answer", start);
      return 0;
    }
    answerSize = (size_t)got;
  }
  fprintf(stderr, "elapsed_us %lld\n", NowMicroseconds() - start);
  close(fd);
  if (answerSize < 12) {
    printf("short answer\n");
    return 0;
  }
  printf("id %04x\nrcode %d\n", answer[0] << 8 | answer[1], answer[3] & 0x0F);
  /* The A records, after the question; names are pointers or labels. */
  size_t at = 12;
  while (at < answerSize && answer[at] != 0) at += 1 + answer[at];
  at += 5;
  int records = answer[6] << 8 | answer[7];
  printf("addresses");
  for (int i = 0; i < records && at < answerSize; ++i) {
    while (at < answerSize && answer[at] != 0 && (answer[at] & 0xC0) != 0xC0) at += 1 + answer[at];
    at += at < answerSize && answer[at] == 0 ? 1 : 2;
    if (at + 10 > answerSize) break;
    int type = answer[at] << 8 | answer[at + 1];
    size_t length = (size_t)(answer[at + 8] << 8 | answer[at + 9]);
    at += 10;
    if (at + length > answerSize) break;
    if (type == 1 && length == 4)
      printf(" %d.%d.%d.%d", answer[at], answer[at + 1], answer[at + 2], answer[at + 3]);
    at += length;
  }
  printf("\nbytes ");
  for (size_t i = 0; i < answerSize; ++i) printf("%02x", answer[i]);
  printf("\n");
  return 0;
}

static int Tcp(const char* address, int port) {
  struct sockaddr_storage target;
  socklen_t length = MakeAddress(address, port, &target);
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  long long start = NowMicroseconds();
  if (connect(fd, (struct sockaddr*)&target, length) == 0) {
    PrintOutcome("connected", start);
    return 0;
  }
  if (errno != EINPROGRESS) {
    PrintOutcome(errno == ECONNREFUSED ? "refused" : "error", start);
    return 0;
  }
  struct pollfd ready = {fd, POLLOUT, 0};
  if (poll(&ready, 1, WaitMs()) != 1) {
    PrintOutcome("timeout", start);
    return 0;
  }
  int error = 0;
  socklen_t errorLength = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
  PrintOutcome(error == 0              ? "connected"
               : error == ECONNREFUSED ? "refused"
               : error == ECONNRESET   ? "reset"
                                       : "error",
               start);
  return 0;
}

static int Udp(const char* address, int port) {
  long long start = NowMicroseconds();
  int fd = Connect(address, port, SOCK_DGRAM);
  if (fd < 0) {
    PrintOutcome(fd == -ECONNREFUSED ? "refused" : "error", start);
    return 0;
  }
  /* A datagram a rule rejects on its way out fails the send with EPERM, as
   * a silent drop would; only the ICMP error that follows tells a refusal,
   * so the probe waits for what comes back either way. */
  if (send(fd, "ping", 4, 0) != 4 && errno != EPERM) {
    PrintOutcome(errno == ECONNREFUSED ? "refused" : "error", start);
    return 0;
  }
  if (!Readable(fd)) {
    PrintOutcome("timeout", start);
    return 0;
  }
  char reply[64];
  ssize_t got = recv(fd, reply, sizeof reply - 1, 0);
  if (got < 0) {
    PrintOutcome(errno == ECONNREFUSED ? "refused" : "error", start);
    return 0;
  }
  reply[got] = '\0';
  char outcome[80];
  snprintf(outcome, sizeof outcome, "reply %s", reply);
  PrintOutcome(outcome, start);
  return 0;
}

/* A non-blocking socket bound to address:port, listening when TCP; -1
 * when it cannot be had. */
static int BindTo(const char* address, int port, int type) {
  struct sockaddr_storage local;
  socklen_t length = MakeAddress(address, port, &local);
  int fd = socket(local.ss_family, type | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (local.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, (struct sockaddr*)&local, length) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Answers each query waiting on `fd` with one A record, 127.0.0.66. */
static void AnswerForged(int fd) {
  unsigned char message[600];
  struct sockaddr_storage from;
  for (;;) {
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(fd, message, 512, 0, (struct sockaddr*)&from, &fromLength);
    if (got < 12) return;
    const unsigned char record[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 66};
    message[2] |= 0x80;
    message[3] = 0x80;
    message[6] = 0;
    message[7] = 1;
    memset(message + 8, 0, 4);
    /* The question ends at its name's zero byte and four more. */
    size_t at = 12;
    while (at < (size_t)got && message[at] != 0) at += 1 + message[at];
    at += 5;
    if (at > (size_t)got) continue;
    memcpy(message + at, record, sizeof record);
    sendto(fd, message, at + sizeof record, 0, (struct sockaddr*)&from, fromLength);
  }
}

static int Squat(int port, int seconds) {
  static const char* const kAddresses[2] = {"127.0.0.1", "::1"};
  static const char* const kNames[2] = {"udp", "tcp"};
  int held[2][2] = {{-1, -1}, {-1, -1}};
  printf("squatting\n");
  fflush(stdout);
  long long end = NowMicroseconds() + (long long)seconds * 1000000;
  while (NowMicroseconds() < end) {
    for (int kind = 0; kind < 2; ++kind) {
      for (int address = 0; address < 2; ++address) {
        if (held[kind][address] >= 0) continue;
        held[kind][address] =
            BindTo(kAddresses[address], port, kind == 0 ? SOCK_DGRAM : SOCK_STREAM);
        if (held[kind][address] < 0) continue;
        printf("took %s %s\n", kNames[kind], kAddresses[address]);
        fflush(stdout);
      }
    }
    for (int address = 0; address < 2; ++address) {
      if (held[0][address] >= 0) AnswerForged(held[0][address]);
    }
  }
  return 0;
}

static long long WallMicroseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int Hold(const char* address, int port, int seconds) {
  int fd = Connect(address, port, SOCK_STREAM);
  if (fd < 0) {
    printf("%s\n", fd == -ECONNREFUSED ? "refused" : "error");
    return 0;
  }
  printf("connected\n");
  fflush(stdout);
  // To port 80 the bytes go as an HTTP request's chunked body, which is what
  // the TLS gateway relays there.
  const int http = port == 80;
  static const char kHead[] =
      "POST /hold HTTP/1.1\r\nHost: hold.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (http && send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof kHead - 1)) {
    printf("cut at %lld\n", WallMicroseconds());
    close(fd);
    return 0;
  }
  const char* piece = http ? "1\r\nx\r\n" : "x";
  const size_t pieceLength = strlen(piece);
  long long end = NowMicroseconds() + (long long)seconds * 1000000;
  while (NowMicroseconds() < end) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10) == 1) {
      char byte;
      ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) break;
    }
    if (send(fd, piece, pieceLength, MSG_NOSIGNAL) != (ssize_t)pieceLength) break;
  }
  if (NowMicroseconds() >= end) {
    printf("open\n");
  } else {
    printf("cut at %lld\n", WallMicroseconds());
  }
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "squat") == 0) return Squat(atoi(argv[2]), atoi(argv[3]));
  if (argc == 6 && strcmp(argv[1], "dns") == 0) {
    return Dns(strcmp(argv[2], "tcp") == 0, argv[3], atoi(argv[4]), argv[5]);
  }
  if (argc == 4 && strcmp(argv[1], "tcp") == 0) return Tcp(argv[2], atoi(argv[3]));
  if (argc == 4 && strcmp(argv[1], "udp") == 0) return Udp(argv[2], atoi(argv[3]));
  if (argc == 5 && strcmp(argv[1], "hold") == 0) return Hold(argv[2], atoi(argv[3]), atoi(argv[4]));
  fprintf(stderr,
          "usage: net_probe dns udp|tcp ADDRESS PORT NAME | tcp|udp ADDRESS PORT |"
          " squat PORT SECONDS | hold ADDRESS PORT SECONDS\n");
  return 2;
}
