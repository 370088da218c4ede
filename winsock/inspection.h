// What the sockets module does to the data of a connection, on one layer
// (the socket's bytes, or the plain text inside its TLS), following the
// filter image in force:
//  - a phrase entry hit in data sent or received: Censor overwrites the
//    match in place with '*' of the same length (sent data in a copy, never
//    in the caller's buffer); Disconnect refuses the data and shuts the
//    connection down;
//  - a host entry named by the first bytes a client sends (the server name
//    of a TLS ClientHello, the host of an HTTP request): Censor or
//    Disconnect refuses the data before anything is sent; an HTTP request
//    is answered with the block page (block_page.h), anything else shuts
//    the connection down;
//  - a news-group entry named by an NNTP client: Censor puts a name that
//    no server has in its place ("alt.sex" becomes "xxx.xxx"), so the
//    server answers "no such group"; Disconnect refuses and shuts down;
//  - in every case Log and Email report the violation to the engine, once
//    per entry and connection (reports.h);
//  - so that bodies can be read at all, an HTTP request's Accept-Encoding
//    asks for uncompressed bodies (rewritten in place, same length).
//  - a download is never changed: in the responses an HTTP layer receives,
//    the body of a file or of binary data (format/content_kind.h), a body
//    still in a content coding and the framing of chunked bodies are passed
//    as they came, neither masked nor reported (protocols.h); heads and text
//    bodies are read as before.
// A match that ends exactly at the end of a buffer is masked before the next
// byte can confirm it (a word going on there leaves it a false alarm, and is
// not reported); a match that began in an earlier buffer is masked only in
// the part after the cut, one that began in an earlier chunk of a chunked
// body in the same buffer whole. Readers avoid both by holding back the
// bytes a match could still complete from (InspectReceive's holdFrom,
// held_reads.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsock/connections.h"

namespace lumarkin::winsock {

// A violation noticed while inspecting, reported once the data has moved
// (or was refused): its entry and the text seen.
struct Finding {
  std::uint16_t entry;
  std::uint8_t seenLength;
  std::uint8_t seen[61];
};

// What inspecting data decided: whether it may move, whether it is to
// change, and the violations it holds.
struct Inspection {
  bool refuse = false;   // the data does not move; the connection is shut
  bool changed = false;  // the data was (or is to be) changed
  int findingCount = 0;
  Finding findings[6];
  // Received bytes only: where the bytes begin that a match could still
  // complete from (every partial match in progress lies at or after it);
  // kNoneOpen when nothing is in progress, or when what is began before
  // the data.
  static constexpr std::size_t kNoneOpen = ~std::size_t{0};
  std::size_t openFrom = kNoneOpen;
  // Sent bytes only. Set by the caller: a ClientHello's server name is
  // left to the TLS gateway the connection goes to (neither reported nor
  // refused here).
  bool serverNameElsewhere = false;
  // The refusal is by a ClientHello's server name.
  bool byServerName = false;
  // Sent bytes only: the host the data named last (an HTTP request's, a
  // ClientHello's server name), its last kNamedHostBytes bytes; length 0
  // when it named none.
  std::uint8_t namedHostLength = 0;
  char namedHost[kNamedHostBytes];
  // ... and the path of its last HTTP request (Connection::path), length 0
  // when it named none.
  std::uint8_t namedPathLength = 0;
  char namedPath[kNamedPathBytes];
  // The first host an HTTP request names that the filter refuses, for the
  // block page: the name (within the data inspected), its level, and the
  // subscribed list that holds it (listLength 0: a host entry).
  struct RefusedHost {
    const std::uint8_t* name = nullptr;
    std::size_t length = 0;
    std::uint8_t level = 0;
    std::uint8_t listLength = 0;
    char list[64];
  } refusedHost;
};

// Inspects `size` bytes that the program sends on `layer`. `side` and
// `protocol` start as the layer's and end as they are to be once all the
// bytes are sent (the caller stores them when they are). With `out` (a copy
// of data, `size` bytes), the changes are made there; without, they are
// only noted in inspection.changed.
void InspectSend(const filter::ImageView& image, bool rawLayer, SendSide& side,
                 std::uint8_t& protocol, const std::uint8_t* data, std::size_t size,
                 std::uint8_t* out, Inspection& inspection);

// Inspects `size` bytes received on `layer`, changing them in place. Before
// the first change `mayChange()` is asked; when it says no, nothing is
// changed or reported. Unless `peek`, the layer's state moves on.
// With `holdFrom`: when the data ends in bytes a match could still complete
// from, and they are at most `holdLimit` bytes, only the bytes before them
// are inspected (and the state moves on over those only): *holdFrom is
// then where the held bytes begin, else `size`.
template <class MayChange>
void InspectReceive(const filter::ImageView& image, bool rawLayer, Layer& layer, std::uint8_t* data,
                    std::size_t size, bool peek, MayChange&& mayChange, Inspection& inspection,
                    std::size_t* holdFrom = nullptr, std::size_t holdLimit = 0);

// ---- Implementation details shared with the template above ------------------
void InspectReceiveBytes(const filter::ImageView& image, bool rawLayer, Layer& layer,
                         std::uint8_t* data, std::size_t size, bool peek, bool (*mayChange)(void*),
                         void* context, Inspection& inspection, std::size_t* holdFrom,
                         std::size_t holdLimit);

template <class MayChange>
void InspectReceive(const filter::ImageView& image, bool rawLayer, Layer& layer, std::uint8_t* data,
                    std::size_t size, bool peek, MayChange&& mayChange, Inspection& inspection,
                    std::size_t* holdFrom, std::size_t holdLimit) {
  auto call = [](void* context) { return (*static_cast<MayChange*>(context))(); };
  InspectReceiveBytes(image, rawLayer, layer, data, size, peek, call, &mayChange, inspection,
                      holdFrom, holdLimit);
}

}  // namespace lumarkin::winsock
