// What the block page says (format/block_page.h) from what the image holds:
// whom to ask, as the engine's own writer puts the supervisor's name and
// address in the image and the one reader (ImageView) gives them back, an
// image of the version before them still read; and when the Internet is
// back in an hour with none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "format/block_page.h"
#include "format/image_view.h"
#include "phrase/checksum.h"

namespace lumarkin::filter {
namespace {

// 1970-01-05 00:00 UTC, a Monday: hour 0 of a week (the images here are UTC).
constexpr std::int64_t kMonday = 4 * 86400;

// An image held 8-byte aligned, as a mapping would be.
class Held {
 public:
  // Rounding size/8 up by one word always gives at least bytes.size() bytes on an 8-byte boundary;
  // for example, 20 bytes take 3 words, which is 24 bytes. size_ keeps the true length, so Attach
  // is given the image and not the padding.
  explicit Held(const std::vector<std::uint8_t>& bytes)
      : storage_(bytes.size() / 8 + 1), size_(bytes.size()) {
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
  }
  bool Attach(ImageView& view) const { return view.Attach(storage_.data(), size_); }

 private:
  std::vector<std::uint64_t> storage_;
  std::size_t size_;
};

// The record is value-initialised and each strncpy copies at most size-1 bytes, so the last byte
// of each field stays zero even for a long name. The mail host and port are filled in so that the
// test below can check that none of it reaches the image.
OptionsRecord Supervised(const char* name, const char* address) {
  OptionsRecord options{};
  options.EnableSystem = 1;
  std::strncpy(options.SupervisorName, name, sizeof options.SupervisorName - 1);
  std::strncpy(options.SupervisorAddress, address, sizeof options.SupervisorAddress - 1);
  std::strncpy(options.MailHost, "smtp.secret.example", sizeof options.MailHost - 1);
  options.MailPort = 587;
  return options;
}

// The string starts at the full capacity and is then cut to the count that WriteBlockPage returns,
// so it holds only what was written.
std::string Page(const BlockPageFacts& facts) {
  std::string page(kBlockPageCapacity, '\0');
  page.resize(WriteBlockPage(facts, page.data(), page.size()));
  return page;
}

// The name and address pointers and lengths go from WhomToAsk to the facts unchanged, so an absent
// contact reaches the page as a null pointer.
std::string PageFor(const ImageView& view) {
  BlockPageFacts facts;
  facts.host = "listed.example";
  facts.hostLength = std::strlen(facts.host);
  const ImageView::Contact who = view.WhomToAsk();
  facts.supervisor = who.name;
  facts.supervisorLength = who.nameLength;
  facts.address = who.address;
  facts.addressLength = who.addressLength;
  return Page(facts);
}

// Surrounding spaces are trimmed, a missing name leaves the address alone, and with neither
// present the page falls back to a general sentence. HTML's special characters are escaped in the
// text that was entered.
TEST(BlockPage, NamesWhomToAskAsTheSupervisorEnteredThemAndNothingOfTheMailServer) {
  struct Case {
    const char* name;
    const char* address;
    const char* says;
  } cases[] = {
      {"Anna Smith", "anna@example.org",
       "ask Anna Smith (anna@example.org), who looks after the filter"},
      {"  Anna Smith ", "", "ask Anna Smith, who looks after the filter"},
      {"", " anna@example.org", "ask anna@example.org, who looks after the filter"},
      {"", "", "ask the person who looks after the filter on this computer"},
      {"Anna <b>&", "", "ask Anna &lt;b&gt;&amp;, who looks after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string("|") + c.address);
    std::vector<std::uint8_t> bytes = BuildImage(Supervised(c.name, c.address), nullptr, nullptr,
                                                 nullptr, 1)
                                          .bytes;
    const std::string text(bytes.begin(), bytes.end());
    // The whole image is searched as raw bytes, so the mail host must be absent from every section
    // and not only from the page.
    EXPECT_EQ(text.find("smtp.secret.example"), std::string::npos);
    Held image(bytes);
    ImageView view;
    ASSERT_TRUE(image.Attach(view));
    const std::string page = PageFor(view);
    EXPECT_NE(page.find(c.says), std::string::npos) << page;
    // An empty name gives a null pointer from WhomToAsk rather than an empty string.
    EXPECT_EQ(view.WhomToAsk().name == nullptr, std::strlen(c.name) == 0);
  }
}

// Only the version and header size are changed. Everything after the shorter header then counts as
// section bytes, which is how the older layout is read.
TEST(BlockPage, AnImageOfTheVersionBeforeTheContactIsReadWithoutOne) {
  std::vector<std::uint8_t> bytes =
      BuildImage(Supervised("Anna Smith", "anna@example.org"), nullptr, nullptr, nullptr, 1).bytes;
  // The same image as a version 2 writer laid it out: a header 8 bytes
  // shorter, whatever lies after it being the sections'.
  auto* header = reinterpret_cast<ImageHeader*>(bytes.data());
  header->version = kImageVersionWithoutContact;
  header->headerSize = kImageHeaderSizeWithoutContact;
  // The checksum is taken again over what follows the shorter header, because the header now ends
  // 8 bytes earlier.
  header->checksum = BlobChecksum(bytes.data() + kImageHeaderSizeWithoutContact,
                                  bytes.size() - kImageHeaderSizeWithoutContact);
  Held image(bytes);
  ImageView view;
  ASSERT_TRUE(image.Attach(view));
  EXPECT_EQ(view.WhomToAsk().name, nullptr);
  EXPECT_EQ(view.WhomToAsk().address, nullptr);
  EXPECT_NE(PageFor(view).find("ask the person who looks after"), std::string::npos);
}

// at is the contact section's offset, as the writer recorded it in a sound image. Each case
// changes one byte of that section's header.
TEST(BlockPage, AContactSectionThatDoesNotAddUpIsRefused) {
  const std::vector<std::uint8_t> good =
      BuildImage(Supervised("Anna Smith", "anna@example.org"), nullptr, nullptr, nullptr, 1).bytes;
  const auto* header = reinterpret_cast<const ImageHeader*>(good.data());
  const std::size_t at = header->contact.offset;
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } cases[] = {
      {"a name longer than the section", at + offsetof(ContactHeader, nameLength), 200},
      {"an address shorter than the section", at + offsetof(ContactHeader, addressLength), 1},
      {"reserved bytes set", at + offsetof(ContactHeader, reserved), 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    // Setting the low byte alone is enough: a name length of 200 runs past the section, and an
    // address length of 1 leaves bytes unaccounted for.
    bytes[c.offset] = c.value;
    // The checksum over everything after the full header is recomputed, so that the image can be
    // refused only for the changed contact byte.
    reinterpret_cast<ImageHeader*>(bytes.data())->checksum =
        BlobChecksum(bytes.data() + sizeof(ImageHeader), bytes.size() - sizeof(ImageHeader));
    Held image(bytes);
    ImageView view;
    EXPECT_FALSE(image.Attach(view)) << c.name;
  }
}

TEST(BlockPage, AnHourWithNoInternetSaysWhenItIsBack) {
  // Monday 22:00 to Tuesday 07:00, Wednesday all day, and Sunday 23:00.
  ScheduleTable table;
  // Hours count from Monday 00:00. Hours 22 to 30 run from Monday 22:00 through Tuesday 06:59, so
  // the Internet is back at Tuesday 07:00.
  for (int hour = 22; hour < 31; ++hour) table.noInternet.Set(hour, true);
  for (int hour = 48; hour < 72; ++hour) table.noInternet.Set(hour, true);
  // Hour 167 is the week's last hour, so the time it ends at wraps round to hour 0 of the next
  // Monday.
  table.noInternet.Set(167, true);
  std::vector<std::uint8_t> bytes = BuildImage(Supervised("", ""), nullptr, nullptr, nullptr, 1,
                                               table)
                                        .bytes;
  Held image(bytes);
  ImageView view;
  ASSERT_TRUE(image.Attach(view));
  struct Case {
    std::int64_t at;
    const char* says;
  } cases[] = {
      {kMonday + 23 * 3600 + 1800, "the Internet is off until 07:00,"},
      {kMonday + 30 * 3600, "the Internet is off until 07:00,"},
      {kMonday + 48 * 3600 + 60, "the Internet is off until Thursday 00:00,"},
      {kMonday + 167 * 3600 + 3599, "the Internet is off until 00:00,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // One clock value serves both NoInternetNow and InternetBackAt, so both read the same instant.
    auto clock = [&] { return c.at; };
    ASSERT_TRUE(view.NoInternetNow(clock));
    BlockPageFacts facts;
    facts.host = "example.org";
    // 11 is the length of "example.org".
    facts.hostLength = 11;
    facts.noInternet = true;
    facts.hourNow = view.HourAt(c.at);
    facts.internetBackAt = view.InternetBackAt(clock);
    const std::string page = Page(facts);
    EXPECT_NE(page.find("<h1>No Internet at this hour</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find(c.says), std::string::npos) << page;
  }

  // With every hour set, there is no hour when the Internet comes back. InternetBackAt gives -1,
  // and the page names no time.
  table.noInternet = HourMask::Every();
  bytes = BuildImage(Supervised("", ""), nullptr, nullptr, nullptr, 1, table).bytes;
  Held always(bytes);
  // The same view is attached again, this time to the new image's storage.
  ASSERT_TRUE(always.Attach(view));
  BlockPageFacts facts;
  facts.noInternet = true;
  facts.internetBackAt = view.InternetBackAt([] { return kMonday; });
  EXPECT_EQ(facts.internetBackAt, -1);
  EXPECT_NE(Page(facts).find("the Internet is off at this hour,"), std::string::npos);
}

// The gateway's own pages: the status each kind answers with, a length
// that matches the page, and texts from outside (a server's name, the
// reason) escaped and cut, so that the longest still fits.
TEST(GatewayPage, EachKindIsAWholeResponseWithItsTextsEscaped) {
  // The CR LF with a header after it tests header injection. The 300 '<' grow to 1200 bytes once
  // each becomes "&lt;", which tests cutting so the longest page still fits.
  const std::string hostile = "a\r\nSet-Cookie: x" + std::string(300, '<');
  struct Case {
    GatewayPageKind kind;
    const char* status;
    const char* title;
  } cases[] = {
      {GatewayPageKind::kUnreachable, "HTTP/1.1 502 ", "Could not reach the server"},
      {GatewayPageKind::kUntrusted, "HTTP/1.1 502 ",
       "The server&rsquo;s certificate is not trusted"},
      {GatewayPageKind::kUnreadable, "HTTP/1.1 502 ", "This page cannot be filtered"},
      {GatewayPageKind::kHostsDisagree, "HTTP/1.1 400 ", "The request names two hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (bool named : {false, true}) {
      GatewayPageFacts facts;
      facts.kind = c.kind;
      if (named) {
        facts.host = hostile.data();
        facts.hostLength = hostile.size();
        facts.reason = hostile.data();
        facts.reasonLength = hostile.size();
      }
      std::string page(kBlockPageCapacity, '\0');
      page.resize(WriteGatewayPage(facts, page.data(), page.size()));
      ASSERT_FALSE(page.empty());
      // rfind with position 0 matches only at the start, so the page must begin with the status
      // line.
      EXPECT_EQ(page.rfind(c.status, 0), 0u) << page;
      // The body is whatever follows the first blank line, and Content-Length must equal its byte
      // count.
      const std::size_t bodyAt = page.find("\r\n\r\n") + 4;
      const std::string body = page.substr(bodyAt);
      EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos);
      EXPECT_NE(body.find("<title>" + std::string(c.title) + "</title>"), std::string::npos);
      EXPECT_EQ(body.find("<<"), std::string::npos) << "unescaped";
      EXPECT_EQ(body.find('\r'), std::string::npos);
      // With a host given, the first "Set-Cookie" must follow a '?', the replacement for the line
      // break. It can then never start a header line of its own.
      EXPECT_EQ(page.find("Set-Cookie"), named ? page.find("?Set-Cookie") + 1 : std::string::npos);
      // Too small a buffer: nothing, never a cut response.
      std::string small(page.size() - 1, '\0');
      EXPECT_EQ(WriteGatewayPage(facts, small.data(), small.size()), 0u);
    }
  }
}

}  // namespace
}  // namespace lumarkin::filter
