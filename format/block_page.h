// The page a filtered program is answered with in place of a site the filter
// refuses: an HTTP/1.1 403 response with a short HTML page that says the
// filter refused the host, why (the level of the host entry or the name
// and level of the subscribed list that holds it, or an hour with no
// Internet), and whom to ask. The sockets module answers a refused HTTP
// request with it (in clear, or in the plain text of a TLS library it
// reads), the TLS gateway on a certificate it makes for the name.
//
// The page never quotes an entry's text: only the host the program asked
// for, the list's name and the level. The callers mask listed phrases in
// it as in any page (a host name may hold one).
//
// The TLS gateway's own pages (a server it cannot reach or cannot trust)
// are written here too, in the same look: WriteGatewayPage at the end.
//
// Freestanding (no allocation, no libstdc++): the sockets module includes
// it. Every text is written escaped for HTML; bytes that are controls
// become '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarkin::filter {

struct BlockPageFacts {
  const char* host = nullptr;  // the host asked for (need not end in NUL)
  std::size_t hostLength = 0;
  std::uint8_t level = 0;      // 1..3 (0: not known)
  const char* list = nullptr;  // a subscribed list's name; null: a host entry
  std::size_t listLength = 0;
  bool noInternet = false;          // refused for an hour with no Internet
  // With noInternet: the local hour of the week (0..167, from Monday 00:00)
  // at which the Internet is back, and the present one; -1: not known, or
  // no hour of the week has Internet.
  int internetBackAt = -1;
  int hourNow = -1;
  const char* supervisor = nullptr;  // the supervisor's name, or null
  std::size_t supervisorLength = 0;
  const char* address = nullptr;  // the supervisor's e-mail address, or null
  std::size_t addressLength = 0;
};

// The address the supervised accounts' resolver gives for a name the filter
// refuses (from TEST-NET-3, RFC 5737: no host anywhere has it). The network
// rules send its ports of the web, as every address's, to the TLS gateway,
// which connects nowhere for it and answers with the page for the name the
// browser asks for; any other port leads nowhere.
inline constexpr std::uint8_t kBlockPageAddress[4] = {203, 0, 113, 251};

// Comfortably more than any page WriteBlockPage makes (texts are cut to
// 255 bytes each, and each byte takes at most 6 escaped).
inline constexpr std::size_t kBlockPageCapacity = 8192;

namespace block_page_detail {

class Writer {
 public:
  Writer(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void Text(const char* text) { Bytes(text, std::strlen(text)); }
  void Bytes(const char* bytes, std::size_t length) {
    if (out_ != nullptr && size_ <= capacity_ && length <= capacity_ - size_) {
      std::memcpy(out_ + size_, bytes, length);
    }
    size_ += length;
  }
  void Number(std::size_t value) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Bytes(&digits[--count], 1);
  }
  // `text` escaped for HTML, cut to 255 bytes.
  void Escaped(const char* text, std::size_t length) {
    if (text == nullptr) return;
    if (length > 255) length = 255;
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      switch (byte) {
        case '<': Text("&lt;"); break;
        case '>': Text("&gt;"); break;
        case '&': Text("&amp;"); break;
        case '"': Text("&quot;"); break;
        case '\'': Text("&#39;"); break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            Text("?");
          } else {
            Bytes(&text[i], 1);
          }
      }
    }
  }
  std::size_t Size() const { return size_; }
  bool Fits() const { return size_ <= capacity_; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// The page's head and style, up to the open <main>: every page the filter
// writes has the same look. A `calm` page (no refusal, something the filter
// could not do) has a blue-grey band in place of the red one.
inline void Head(const char* title, bool calm, Writer& out) {
  out.Text(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>");
  out.Text(title);
  out.Text(
      "</title><style>"
      "body{margin:0;padding:32px 16px;background:#eef1f4;color:#1d2733;"
      "font:18px/1.5 sans-serif}"
      "main{max-width:640px;margin:0 auto;background:#fff;border-top:6px solid #b3261e;"
      "border-radius:6px;padding:24px 32px;box-shadow:0 1px 4px #0003}"
      "main.calm{border-top-color:#5b7083}"
      "h1{font-size:26px;margin:0 0 12px}b{word-break:break-all}.who{color:#44505c}"
      "</style></head><body>");
  out.Text(calm ? "<main class=\"calm\">\n" : "<main>\n");
}

inline void Body(const BlockPageFacts& facts, Writer& out) {
  Head("Refused by the filter", false, out);
  if (facts.noInternet) {
    out.Text("<h1>No Internet at this hour</h1>\n<p>The filter on this computer refused <b>");
    out.Escaped(facts.host, facts.hostLength);
    out.Text("</b>: the Internet is off ");
    const int back = facts.internetBackAt;
    if (back >= 0 && back < 168) {
      out.Text("until ");
      // A day named only when the hour is not within the next day.
      const int ahead = facts.hourNow >= 0 && facts.hourNow < 168
                            ? (back - facts.hourNow + 168) % 168
                            : 168;
      if (ahead >= 24) {
        static constexpr const char* kDays[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
        out.Text(kDays[back / 24]);
        out.Text(" ");
      }
      const int hour = back % 24;
      char clock[6] = {static_cast<char>('0' + hour / 10), static_cast<char>('0' + hour % 10), ':',
                       '0', '0', 0};
      out.Text(clock);
    } else {
      out.Text("at this hour");
    }
    out.Text(", by the schedule the person who looks after it set.</p>\n");
  } else {
    out.Text("<h1>This site is refused</h1>\n<p>The filter on this computer refused <b>");
    out.Escaped(facts.host, facts.hostLength);
    out.Text("</b>.</p>\n<p>");
    if (facts.list != nullptr) {
      out.Text("It is on the host list &ldquo;");
      out.Escaped(facts.list, facts.listLength);
      out.Text("&rdquo;");
    } else {
      out.Text("It is on the filter&rsquo;s list of refused sites");
    }
    if (facts.level >= 1 && facts.level <= 3) {
      out.Text(", at level ");
      out.Number(facts.level);
    }
    out.Text(".</p>\n");
  }
  out.Text("<p class=\"who\">");
  const bool named = facts.supervisor != nullptr && facts.supervisorLength > 0;
  const bool addressed = facts.address != nullptr && facts.addressLength > 0;
  if (named || addressed) {
    out.Text("If you need this site, ask ");
    if (named) out.Escaped(facts.supervisor, facts.supervisorLength);
    if (named && addressed) out.Text(" (");
    if (addressed) out.Escaped(facts.address, facts.addressLength);
    if (named && addressed) out.Text(")");
    out.Text(", who looks after the filter on this computer.");
  } else {
    out.Text("If you need this site, ask the person who looks after the filter on this computer.");
  }
  out.Text("</p>\n</main></body></html>\n");
}

}  // namespace block_page_detail

// Writes the whole response (head and page) into `out`, `capacity` bytes;
// returns its length, or 0 when it does not fit. `bodyAt`, when given,
// is where the page starts in it.
inline std::size_t WriteBlockPage(const BlockPageFacts& facts, char* out, std::size_t capacity,
                                  std::size_t* bodyAt = nullptr) {
  using block_page_detail::Writer;
  Writer measure(nullptr, 0);
  block_page_detail::Body(facts, measure);
  Writer writer(out, capacity);
  writer.Text(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: ");
  writer.Number(measure.Size());
  writer.Text("\r\n\r\n");
  const std::size_t headLength = writer.Size();
  block_page_detail::Body(facts, writer);
  if (out == nullptr || !writer.Fits()) return 0;
  if (bodyAt != nullptr) *bodyAt = headLength;
  return writer.Size();
}

// ---- The gateway's own pages -------------------------------------------------
//
// The pages the TLS gateway answers with when it has no server's page to
// give: it could not reach the server, the server's certificate is not
// trusted, or the exchange cannot be filtered. In the block page's look,
// with a calm band: none of them is a refusal of the site. A page for a
// server that is not trusted offers no way past: the gateway never
// connects the browser to it.

enum class GatewayPageKind : std::uint8_t {
  kUnreachable,    // no connection to the server (502)
  kUntrusted,      // the server's certificate failed verification (502)
  kUnreadable,     // a response in a coding the filter cannot read (502)
  kHostsDisagree,  // a request that names two different hosts (400)
};

struct GatewayPageFacts {
  GatewayPageKind kind = GatewayPageKind::kUnreachable;
  const char* host = nullptr;  // the server's name or address; null: not named
  std::size_t hostLength = 0;
  // Why, in plain words ("the server refused the connection."); null: not
  // known. Escaped as any text.
  const char* reason = nullptr;
  std::size_t reasonLength = 0;
};

namespace block_page_detail {

inline void HostInBold(const GatewayPageFacts& facts, const char* otherwise, Writer& out) {
  if (facts.host == nullptr || facts.hostLength == 0) return out.Text(otherwise);
  out.Text("<b>");
  out.Escaped(facts.host, facts.hostLength);
  out.Text("</b>");
}

inline void Reason(const GatewayPageFacts& facts, Writer& out) {
  if (facts.reason == nullptr || facts.reasonLength == 0) return;
  out.Text("<p>");
  out.Escaped(facts.reason, facts.reasonLength);
  out.Text("</p>\n");
}

inline void GatewayBody(const GatewayPageFacts& facts, Writer& out) {
  switch (facts.kind) {
    case GatewayPageKind::kUnreachable:
      Head("Could not reach the server", true, out);
      out.Text(
          "<h1>Could not reach the server</h1>\n<p>The filter on this computer could not "
          "reach ");
      HostInBold(facts, "the server", out);
      out.Text(".</p>\n");
      Reason(facts, out);
      out.Text(
          "<p class=\"who\">The filter did not refuse this site. Check that this computer "
          "is connected to the Internet, then try again in a moment.</p>\n");
      break;
    case GatewayPageKind::kUntrusted:
      Head("The server&rsquo;s certificate is not trusted", true, out);
      out.Text("<h1>The server&rsquo;s certificate is not trusted</h1>\n<p>The server for ");
      HostInBold(facts, "this site", out);
      out.Text(
          " could not prove that it is that site, so the filter on this computer did not "
          "connect to it.</p>\n");
      Reason(facts, out);
      out.Text(
          "<p class=\"who\">There is no way past this page: a server that cannot prove "
          "who it is may be someone else. Try again later; if it stays, ask the person who "
          "looks after the filter on this computer.</p>\n");
      break;
    case GatewayPageKind::kUnreadable:
      Head("This page cannot be filtered", true, out);
      out.Text("<h1>This page cannot be filtered</h1>\n<p>");
      HostInBold(facts, "The server", out);
      out.Text(
          " sent this page in a coding the filter cannot read, so the filter on this "
          "computer does not show it.</p>\n");
      Reason(facts, out);
      break;
    case GatewayPageKind::kHostsDisagree:
      Head("The request names two hosts", true, out);
      out.Text("<h1>The request names two hosts</h1>\n<p>The request names a host other than ");
      HostInBold(facts, "the server it went to", out);
      out.Text(", so the filter on this computer did not send it.</p>\n");
      Reason(facts, out);
      break;
  }
  out.Text("</main></body></html>\n");
}

}  // namespace block_page_detail

// Writes the whole response (head and page) into `out`, `capacity` bytes
// (kBlockPageCapacity always suffices); returns its length, or 0 when it
// does not fit.
inline std::size_t WriteGatewayPage(const GatewayPageFacts& facts, char* out,
                                    std::size_t capacity) {
  using block_page_detail::Writer;
  Writer measure(nullptr, 0);
  block_page_detail::GatewayBody(facts, measure);
  Writer writer(out, capacity);
  writer.Text(facts.kind == GatewayPageKind::kHostsDisagree ? "HTTP/1.1 400 Bad Request\r\n"
                                                            : "HTTP/1.1 502 Bad Gateway\r\n");
  writer.Text(
      "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nContent-Length: ");
  writer.Number(measure.Size());
  writer.Text("\r\n\r\n");
  block_page_detail::GatewayBody(facts, writer);
  if (out == nullptr || !writer.Fits()) return 0;
  return writer.Size();
}

}  // namespace lumarkin::filter
