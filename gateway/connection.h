// One connection through the gateway, from accept to close:
//
//   preamble   the PROXY v2 header (PROXY listener only): the original
//              destination and the program's pid;
//   hello      the client's first bytes, peeked at (not taken, so that TLS
//              later reads them itself). A server name the image or a
//              subscribed list refuses: TLS with a leaf for the name and
//              the block page (format/block_page.h) in place of a server
//              (and a report); a DNS-over-HTTPS service's (as the resolver
//              refuses them): a TLS alert, closed; a pass-through host:
//              looked up; TLS without a server name: opened for the
//              destination's address; otherwise opened. Not TLS: to port
//              80, HTTP relayed in clear; anything else to 80 or 443:
//              closed; to other ports (the PROXY listener's): spliced;
//   lookup     a pass-through host's addresses, from the name server
//              (name_lookup.h): spliced when the destination is one of
//              them, else opened like any other name;
//   splice     the bytes go both ways untouched;
//   handshake  towards the client, TLS with a leaf for its server name
//              (or address); meanwhile towards the original destination,
//              TCP and TLS verified for that name (or address); plain HTTP
//              waits for the TCP connection only;
//   relay      HTTP both ways through two HttpStreams;
//   refusal    the server failed verification (or could not be reached):
//              the client gets a 502 page saying why, or the name is
//              refused: the block page, either in answer to its request
//              (not before it); the connection lingers briefly so that the
//              page is read before the close.
//
// Each direction owns its buffers: `pending` holds what was read and not
// yet taken by its stream, `out` what the stream made and the other side
// has not yet taken. A side is read only while its direction's `out` is
// below kStreamOutputLimit: a slow reader holds back a fast writer.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "gateway/buffer.h"
#include "gateway/http_stream.h"
#include "gateway/loop.h"

namespace lumarkin::gateway {

// The TLS records made for one socket, waiting to go out: OpenSSL writes
// each record (16 KiB at most) to this instead of the socket, and they go
// out together, one send for all a turn has made (Connection::Flush).
struct SealedRecords {
  const int* fd = nullptr;
  ByteBuffer bytes;
  bool failed = false;  // the socket refused them for good
};

class Connection : public FindingSink, public DecoderMemory {
 public:
  Connection(Loop& gateway, int clientFd, bool redirected, const sockaddr_storage& peer,
             const sockaddr_storage& local);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts work on the accepted socket (it may close at once).
  void Begin();
  void OnEvent(EventTag::Kind side);
  // Closes the connection when its time is up.
  void CheckTime(Clock::time_point now);
  bool Early() const { return phase_ < Phase::kSplice; }
  bool Closed() const { return phase_ == Phase::kClosed; }
  void Shut(const char* why);
  uid_t Uid() const { return uid_; }
  // Ends a connection to the Internet (in the image's hours without it).
  void CutForNoInternet();

  std::list<std::unique_ptr<Connection>>::iterator place;
  // Its entry among the gateway's connections still starting, while
  // inEarly (the loop's to set).
  StartingPlace earlyPlace;
  bool inEarly = false;

  // FindingSink
  void PhraseFound(std::uint16_t entry, const std::uint8_t* seen, std::size_t length) override;
  bool HostRefused(const char* name, std::size_t length) override;
  std::string RefusalPage(std::string_view host) override;

  // DecoderMemory: the account's
  bool Take(std::size_t bytes) override;
  void Give(std::size_t bytes) override;

 private:
  enum class Phase { kPreamble, kHello, kLookup, kHandshake, kSplice, kRelay, kRefusal, kClosed };

  struct Side {
    int fd = -1;
    SSL* ssl = nullptr;
    bool connected = false;   // TCP connected (the client always is)
    bool handshaken = false;  // TLS done (or no TLS)
    bool eof = false;         // nothing more will be read
    bool shutWrite = false;   // our writing side was closed
    // Not known to be drained: false once a read found nothing, true again
    // at its socket's next event (edge triggered), so that a quiet side is
    // not read in vain at every turn of the other.
    bool readable = true;
    // TLS records not yet sent; the writing side is shut once they are.
    SealedRecords sealed;
    bool shutWhenSent = false;
    EventTag tag{};
  };
  enum class Io { kDone, kBlocked, kEnd, kError };
  struct Direction {
    Side* from;
    Side* to;
    ByteBuffer pending;
    ByteBuffer out;
    std::unique_ptr<HttpStream> stream;  // null: bytes pass as they are
    bool finished = false;               // the stream was told of the end
  };

  bool DestinationAllowed();
  void ReadPreamble();
  void ReadHello();
  void NotTls(const std::uint8_t* bytes, std::size_t size);
  void PagePlain(const std::uint8_t* bytes, std::size_t size);
  // Whether the connection goes to format/block_page.h's kBlockPageAddress.
  bool AtBlockPageAddress() const;
  void LookUp();
  void ReadLookup();
  void EndLookup(const std::vector<RecordAddress>& addresses);
  void Splice();
  void Open(const std::string& serverName);
  void OpenPlain();
  void Refuse();
  void OpenRefused();
  // False, with the error in `error` when given, when no connection is
  // under way.
  bool ConnectServer(int* error = nullptr);
  void Handshake();
  void StartRelay();
  void StartRefusal(const std::string& why);
  void GiveRefusal();
  void Pump();
  bool Move(Direction& direction, bool& progress);
  Io Read(Side& side, std::uint8_t* data, std::size_t size, std::size_t& got);
  Io Write(Side& side, const std::uint8_t* data, std::size_t size, std::size_t& put);
  void ShutWrite(Side& side);
  // Sends the side's sealed records that the socket takes; false when it
  // refuses them for good.
  bool Flush(Side& side, bool& progress);
  // Everything of the direction went out, to the socket.
  static bool Sent(const Direction& direction);
  // The SSL (or null), its records written through the side's
  // SealedRecords; null when that cannot be set up.
  static SSL* Sealing(SSL* ssl, Side& side);
  void LeaveEarly();
  void Report(std::uint16_t entry, const std::uint8_t* seen, std::size_t length);
  void Deliver(Violation& violation);
  void Touch();

  Loop& gateway_;
  Phase phase_ = Phase::kPreamble;
  bool redirected_;
  Side client_;
  Side server_;
  Direction up_;    // client to server
  Direction down_;  // server to client
  Exchange exchange_;
  sockaddr_storage peer_{};
  sockaddr_storage local_{};
  sockaddr_storage destination_{};
  std::uint32_t pid_ = 0;
  uid_t uid_ = static_cast<uid_t>(-1);
  bool supervised_ = false;    // uid_ is a supervised account's
  bool accountPlace_ = false;  // holds a place among uid_'s connections
  bool destinationKnown_ = false;
  std::string serverName_;
  bool nameless_ = false;  // TLS without a server name: serverName_ is the address
  bool plain_ = false;     // HTTP in clear (port 80)
  // Going to the Internet in an hour with none: no server is connected; a
  // request of the web is answered with the page that says so.
  bool noInternet_ = false;
  int lookupFd_ = -1;
  EventTag lookupTag_{};
  std::uint16_t lookupId_ = 0;
  Clock::time_point lookupDeadline_{};
  std::shared_ptr<const MappedImage> image_;
  std::shared_ptr<const MappedHostSet> hostSet_;  // taken with the image
  std::set<std::uint16_t> reported_;
  std::set<std::string> reportedLists_;
  bool upstreamFailed_ = false;
  std::string upstreamProblem_;
  bool upstreamUntrusted_ = false;  // its certificate failed verification
  std::string refusalPage_;  // the block page given in the refusal phase
  std::string refusalWaiting_;  // the refusal's page, until the client asks
  // What refused the host HostRefused judged last, for the block page: the
  // level, and the subscribed list's name (empty for an entry).
  std::string listedName_;
  std::uint8_t refusedLevel_ = 0;
  Clock::time_point deadline_;
  // Since when the server's stream holds back bytes with nothing after them.
  Clock::time_point holdingSince_{};
  bool handshakeDeadline_ = true;  // the deadline does not move with traffic
};

}  // namespace lumarkin::gateway
