// The resolver's forwarding: a query read from a client is answered by the
// resolver itself (rules.cpp) or goes to an upstream under an id of the
// resolver's own; the upstream's answer goes back to the client with the
// client's id (or NXDOMAIN in its place when it leads to a refused name,
// rules.cpp), and an upstream that fails or is slow gives way to the next,
// until the query's time is up and it gets SERVFAIL.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/dns/loop.h"
#include "format/block_page.h"

namespace lumarkin::filter {

// A kDrop verdict gets no reply at all; a malformed or unsupported query gets FORMERR or NOTIMP
// composed from the client's own bytes; a well-formed one gets the resolver's own answer, goes
// upstream, or gets SERVFAIL when there is no upstream.
void Resolver::Loop::HandleQuery(const std::uint8_t* data, std::size_t size, const Client& client) {
  dns::Query query;
  dns::Verdict verdict = dns::ParseQuery(data, size, query);
  std::uint8_t rcode = dns::kServerFailure;
  switch (verdict) {
    case dns::Verdict::kDrop:
      return;
    case dns::Verdict::kFormatError:
      rcode = dns::kFormatError;
      break;
    case dns::Verdict::kNotImplemented:
      rcode = dns::kNotImplemented;
      break;
    case dns::Verdict::kQuery: {
      std::optional<std::uint8_t> own = OwnAnswer(query);
      // Only here does a query leave the resolver: ForwardSafeSearch takes it first when its name
      // is a SafeSearch service's, and plain Forward takes any other.
      if (!own && !upstreams.empty()) {
        if (!ForwardSafeSearch(data, size, query, client)) Forward(data, size, query, client);
        return;
      }
      rcode = own.value_or(dns::kServerFailure);  // SERVFAIL: no upstream to ask
      break;
    }
  }
  std::uint8_t reply[dns::kMaxOwnReply];
  std::size_t length = 0;
  // kBlockPageAnswer becomes NOERROR; only an IN-class A question carries the block page address
  // with kBlockPageTtl, and any other type gets NOERROR with no address.
  if (rcode == dns::kBlockPageAnswer) {
    const bool address = query.type == dns::kTypeA && query.klass == 1;
    length = dns::ComposeReply(data, size, query, dns::kNoError, reply, sizeof reply,
                               address ? kBlockPageAddress : nullptr, dns::kBlockPageTtl);
  } else {
    length = dns::ComposeReply(data, size, query, rcode, reply, sizeof reply);
  }
  // A zero length from ComposeReply sends nothing, so the client hears nothing.
  if (length > 0) Answer(client, reply, length);
}

void Resolver::Loop::Forward(const std::uint8_t* data, std::size_t size, const dns::Query& query,
                             const Client& client, const std::vector<std::uint8_t>* clientMessage,
                             const dns::Query* clientQuery) {
  // When no slot is free, the table grows by kInitialInFlight but never beyond kMaxInFlight, and
  // the first new slot sits at the old size: with 256 slots all used, it grows to 512 (if allowed)
  // and slot 256 is taken.
  auto slot = std::find_if(pending.begin(), pending.end(),
                           [](const PendingQuery& entry) { return !entry.used; });
  if (slot == pending.end() && pending.size() < kMaxInFlight) {
    std::size_t used = pending.size();
    pending.resize(std::min(kMaxInFlight, used + kInitialInFlight));
    slot = pending.begin() + static_cast<long>(used);
  }
  // Two limits apply: a free slot, and the bytes of all waiting messages, which Release gives
  // back.
  if (slot == pending.end() || pendingBytes + size > kMaxPendingBytes) {
    // Overloaded: the queries waiting keep their chance, this one is refused
    // at once (the client then tries its next server, or again).
    owner.refusedForOverload_.fetch_add(1, std::memory_order_relaxed);
    // A SafeSearch query's refusal answers what the client asked.
    const bool safeSearch = clientMessage != nullptr && clientQuery != nullptr;
    std::uint8_t reply[dns::kMaxOwnReply];
    std::size_t length =
        safeSearch ? dns::ComposeReply(clientMessage->data(), clientMessage->size(), *clientQuery,
                                       dns::kRefused, reply, sizeof reply)
                   : dns::ComposeReply(data, size, query, dns::kRefused, reply, sizeof reply);
    if (length > 0) Answer(client, reply, length);
    return;
  }
  // clientId is kept because the message's own id is replaced below. clientMessage is cleared on
  // every reuse, since Deliver and Fail treat a non-empty one as a SafeSearch query.
  PendingQuery& entry = *slot;
  entry.used = true;
  entry.sequence = nextSequence++;
  entry.client = client;
  entry.clientId = query.id;
  entry.query = query;
  entry.message.assign(data, data + size);
  entry.clientMessage.clear();
  if (clientMessage != nullptr && clientQuery != nullptr) {
    entry.clientMessage = *clientMessage;
    entry.clientQuery = *clientQuery;
  }
  pendingBytes += size;
  // The upstream sees a random id; the parsed query still holds the client's, which Deliver writes
  // back.
  dns::SetMessageId(entry.message.data(), RandomId());
  // Forward relies on upstreams being non-empty (HandleQuery checks), else the modulo divides by
  // zero; each query starts at the upstream that answered last.
  entry.upstream = preferred % upstreams.size();
  entry.tries = 0;
  // The deadline covers the whole query across every upstream; StartAttempt caps each try inside
  // it.
  entry.deadline = Clock::now() + timeout;
  // inFlight only counts for the same connection (same generation); Release undoes it under the
  // same test, and ReadClient stops reading at kMaxQueriesPerTcpClient.
  if (client.tcp) {
    TcpClient& from = clients[client.slot];
    if (from.fd >= 0 && from.generation == client.generation) ++from.inFlight;
  }
  StartAttempt(entry);
}

// The upstream is asked over the client's own transport. With attemptTime 2s and 0.5s left of the
// query's timeout, this try gets only 0.5s.
void Resolver::Loop::StartAttempt(PendingQuery& query) {
  const Endpoint& upstream = upstreams[query.upstream];
  ++query.tries;
  query.attemptDeadline = std::min(query.deadline, Clock::now() + attemptTime);
  int type = query.client.tcp ? SOCK_STREAM : SOCK_DGRAM;
  query.fd = socket(upstream.Family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // NextAttempt may call back into StartAttempt; tries reaching the number of upstreams ends the
  // recursion.
  if (query.fd < 0) {
    NextAttempt(query);
    return;
  }
  int connected =
      connect(query.fd, reinterpret_cast<const sockaddr*>(&upstream.address), upstream.length);
  // A connected UDP socket hears only from that upstream and reports an ICMP refusal as a recv
  // error; the message must go out whole in one datagram.
  if (!query.client.tcp) {
    if (connected != 0 || send(query.fd, query.message.data(), query.message.size(),
                               MSG_NOSIGNAL) != static_cast<ssize_t>(query.message.size())) {
      NextAttempt(query);
      return;
    }
    query.stage = Stage::kUdpWaiting;
    return;
  }
  // EINPROGRESS is the normal start of a non-blocking connect; ServeUpstream checks SO_ERROR once
  // it is writable.
  if (connected != 0 && errno != EINPROGRESS) {
    NextAttempt(query);
    return;
  }
  // A two-byte big-endian length prefix: a 300-byte message goes out as 0x01 0x2C and then the
  // message.
  std::size_t size = query.message.size();
  query.transfer.clear();
  query.transfer.push_back(static_cast<std::uint8_t>(size >> 8));
  query.transfer.push_back(static_cast<std::uint8_t>(size & 0xFF));
  query.transfer.insert(query.transfer.end(), query.message.begin(), query.message.end());
  query.transferred = 0;
  query.stage = Stage::kTcpConnecting;
}

// The upstream asked failed or is too slow: the next one not yet asked, or
// SERVFAIL when every one has been.
void Resolver::Loop::NextAttempt(PendingQuery& query) {
  // With three upstreams and preferred 1, the tries go to 1, 2 and 0, and the fourth call fails
  // the query.
  if (query.fd >= 0) close(query.fd);
  query.fd = -1;
  if (query.tries >= upstreams.size() || Clock::now() >= query.deadline) {
    Fail(query);
    return;
  }
  query.upstream = (query.upstream + 1) % upstreams.size();
  StartAttempt(query);
}

// Runs one step of the query's stage on poll events. The UDP loop leaves only by return, so
// control never falls into the TCP cases; a datagram whose question does not match is dropped and
// reading goes on.
void Resolver::Loop::ServeUpstream(PendingQuery& query, short events) {
  switch (query.stage) {
    case Stage::kUdpWaiting:
      for (;;) {
        ssize_t size = recv(query.fd, buffer.data(), dns::kMaxMessage, MSG_DONTWAIT);
        if (size < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) NextAttempt(query);  // refused (ICMP) and the like
          return;
        }
        auto length = static_cast<std::size_t>(size);
        if (dns::ReplyMatches(buffer.data(), length, query.message.data(),
                              query.query.questionEnd)) {
          Deliver(query, buffer.data(), length);
          return;
        }
      }
    // SO_ERROR zero means the connect succeeded, and writing starts at once without waiting for
    // another event.
    case Stage::kTcpConnecting: {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(query.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        NextAttempt(query);
        return;
      }
      query.stage = Stage::kTcpWriting;
      [[fallthrough]];
    }
    // SendRest resumes at `transferred`; kBlocked waits for the next writable event, and once all
    // is sent `transfer` is emptied to collect the reply.
    case Stage::kTcpWriting:
      switch (dns::SendRest(query.fd, query.transfer, query.transferred)) {
        case dns::SendProgress::kFailed:
          NextAttempt(query);
          return;
        case dns::SendProgress::kBlocked:
          return;
        case dns::SendProgress::kAll:
          break;
      }
      query.transfer.clear();
      query.stage = Stage::kTcpReading;
      return;
    case Stage::kTcpReading: {
      // A writable event alone brings nothing to read.
      if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      // Reads only the two prefix bytes, then exactly the rest of the announced reply: with prefix
      // 0x01 0x00 (256) and 100 bytes already in, 2 + 256 - 102 = 156 are asked for.
      std::size_t want =
          query.transfer.size() < 2
              ? 2 - query.transfer.size()
              : 2 + static_cast<std::size_t>(query.transfer[0] << 8 | query.transfer[1]) -
                    query.transfer.size();
      ssize_t size = recv(query.fd, buffer.data(), std::max<std::size_t>(want, 1), MSG_DONTWAIT);
      if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // Zero is the upstream closing; the next upstream is tried.
      if (size <= 0) {
        NextAttempt(query);  // closed before the whole answer
        return;
      }
      query.transfer.insert(query.transfer.end(), buffer.data(), buffer.data() + size);
      if (query.transfer.size() < 2) return;
      std::size_t length = static_cast<std::size_t>(query.transfer[0] << 8 | query.transfer[1]);
      if (query.transfer.size() < 2 + length) return;
      // Unlike UDP, a whole TCP reply for another question moves on to the next upstream.
      if (!dns::ReplyMatches(query.transfer.data() + 2, length, query.message.data(),
                             query.query.questionEnd)) {
        NextAttempt(query);
        return;
      }
      Deliver(query, query.transfer.data() + 2, length);
      return;
    }
  }
}

// The next queries start at this upstream. A reply in place of the answer takes its id from the
// parsed query, so the client's id comes back.
void Resolver::Loop::Deliver(PendingQuery& query, std::uint8_t* data, std::size_t size) {
  preferred = query.upstream;
  // A SafeSearch query's answer is for the SafeSearch host, and is judged
  // as any other; a reply in its place answers what the client asked.
  const bool safeSearch = !query.clientMessage.empty();
  if (std::optional<std::uint8_t> rcode = AnswerVerdict(data, size)) {
    const std::vector<std::uint8_t>& asked = safeSearch ? query.clientMessage : query.message;
    std::uint8_t reply[dns::kMaxOwnReply];
    std::size_t length =
        dns::ComposeReply(asked.data(), asked.size(), safeSearch ? query.clientQuery : query.query,
                          *rcode, reply, sizeof reply);
    // The reply is a local copy, so the slot can be released before answering.
    Client client = query.client;
    Release(query);
    if (length > 0) Answer(client, reply, length);
    return;
  }
  if (safeSearch) {
    DeliverSafeSearch(query, data, size);
    return;
  }
  // The answer goes out before Release, because over TCP `data` points into query.transfer, which
  // Release clears.
  dns::SetMessageId(data, query.clientId);
  Answer(query.client, data, size);
  Release(query);
}

// ComposeReply takes the id from the parsed query, so SERVFAIL carries the client's id, not the
// upstream's.
void Resolver::Loop::Fail(PendingQuery& query) {
  std::uint8_t reply[dns::kMaxOwnReply];
  // The client hears of its own question, also when another went upstream.
  const bool rewritten = !query.clientMessage.empty();
  const std::vector<std::uint8_t>& asked = rewritten ? query.clientMessage : query.message;
  std::size_t length =
      dns::ComposeReply(asked.data(), asked.size(), rewritten ? query.clientQuery : query.query,
                        dns::kServerFailure, reply, sizeof reply);
  Client client = query.client;
  Release(query);
  if (length > 0) Answer(client, reply, length);
}

void Resolver::Loop::Release(PendingQuery& query) {
  if (query.fd >= 0) close(query.fd);
  query.fd = -1;
  query.used = false;
  // The size is taken back before the message is cleared; clearing first would leave pendingBytes
  // too high.
  pendingBytes -= query.message.size();
  query.message.clear();
  query.clientMessage.clear();
  query.transfer.clear();
  // A slot that held a large TCP reply gives its memory back instead of keeping it for the next
  // query.
  if (query.transfer.capacity() > 4096) query.transfer.shrink_to_fit();
  // A closed client has inFlight zeroed and generation moved on, so nothing is taken from a
  // connection that has since replaced it.
  if (query.client.tcp) {
    TcpClient& client = clients[query.client.slot];
    if (client.fd >= 0 && client.generation == query.client.generation && client.inFlight > 0) {
      --client.inFlight;
    }
  }
}

}  // namespace lumarkin::filter
