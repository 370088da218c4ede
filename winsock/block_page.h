// The block page in the sockets module (format/block_page.h): an HTTP
// request for a host the filter refuses is not sent; the program reads a
// 403 page in its place that says why, then the end of the connection. On
// the raw layer for HTTP in clear, on the plain layer for the plain text of
// a TLS library the module reads (the handshake with the real server took
// place; the request never leaves). In an hour with no Internet, a request
// to port 80 gets the page that says so, on a connection the module made
// to itself (schedules.h). Every page names whom to ask, as the image says.
//
// The page waits in one of a few preallocated slots (a request that finds
// none free is refused as before, with a reset). The socket is shut both
// ways at once, so that a program waiting for it to become readable is
// woken, and the reads of the layer (held_reads.h, the TLS libraries'
// reads) hand over the page before anything else. No allocation, no
// locks, the program's errno kept.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "format/image_view.h"
#include "winsock/connections.h"
#include "winsock/inspection.h"

namespace lumarkin::winsock {

// Any page waiting in this process: one load, for the reads that have
// nothing to do otherwise.
extern std::atomic<int> pagesWaiting;
inline bool AnyPageWaiting() { return pagesWaiting.load(std::memory_order_acquire) != 0; }

// Answers the refused HTTP request of `inspection` (sent on `fd`'s plain
// layer when `plain`, else its raw one) with the block page. False, with
// nothing done, when the inspection holds no refused request host or no
// slot is free.
bool AnswerWithBlockPage(int fd, Connection& connection, bool plain,
                         const filter::ImageView& image, const Inspection& inspection);

// The request a program sends on a connection made in place of an
// Internet host in an hour with none (Connection::noInternetPage): when it
// is an HTTP/1 request with a Host field, answered with the page that says
// the Internet is off until the hour it is back, and true; false, with
// nothing done, for anything else or when no slot is free.
bool AnswerForNoInternet(int fd, Connection& connection, const filter::ImageView& image,
                         const std::uint8_t* request, std::size_t size);

// The host an HTTP/1 request's head names in its Host field (no port), in
// the first `size` bytes of `data`: false when they are not such a head's
// start or hold no Host field.
bool RequestHost(const std::uint8_t* data, std::size_t size, const std::uint8_t** host,
                 std::size_t* length);

// A read of `fd`'s layer while a page waits there: its next bytes (left
// in place with MSG_PEEK). -2 when no page waits there, so that the real
// call is made; once the page is read, the reads go to the socket again,
// which is shut.
ssize_t TakePage(int fd, bool plain, void* buffer, std::size_t size, int flags);

// Bytes of a page waiting for the plain text of `fd`: for the TLS
// libraries' pending counts.
std::size_t PageWaiting(int fd);

}  // namespace lumarkin::winsock
