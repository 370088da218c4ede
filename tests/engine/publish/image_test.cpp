// The filter image: what the options make of it (switches folded in), what a
// program finds in it, and that a program refuses one that is damaged. And
// the publisher's files.
#include "format/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "engine/reports/violation.h"
#include "format/host_entry.h"
#include "format/image_view.h"

namespace lumarkin::filter {
namespace {

namespace fs = std::filesystem;

// Options as the configuration program would leave them, built in place.
struct Options {
  // The record the image is built from. The three lists are passed to BuildImage beside it, not
  // inside it. Value-initialising them zeroes every element's text.
  OptionsRecord record{};
  ScanList phrases{};
  ScanList domains{};
  ScanList groups{};

  // Turns on the system, all three scans and censoring at every level, so each case only has to
  // switch something off.
  Options() {
    record.EnableSystem = 1;
    record.EnablePhraseScanning = 1;
    record.EnableDomainScanning = 1;
    record.EnableNewsGroupsScanning = 1;
    for (LevelActions& level : record.Levels) level.Censor = 1;
  }
  // Appends at Count and then raises it. Text longer than the field is cut to one byte less than
  // the field, so the zero left there by value-initialisation keeps it terminated.
  static void Add(ScanList& list, const std::string& text, int level = 1) {
    ScanElement& element = list.Elements[list.Count++];
    element.Level = static_cast<std::uint16_t>(level);
    std::strncpy(element.Text, text.c_str(), sizeof element.Text - 1);
  }
  // The build's problems are copied out only when a vector is given; the bytes are returned either
  // way.
  std::vector<std::uint8_t> Image(std::vector<std::string>* problems = nullptr) const {
    ImageBuild build = BuildImage(record, &phrases, &domains, &groups, 7);
    if (problems != nullptr) *problems = build.problems;
    return build.bytes;
  }
};

// An image held at an 8-byte aligned address, as a mapping would be.
struct Held {
  // The buffer is made of 64-bit words so that it is 8-byte aligned, which a byte vector does not
  // promise. For 13 bytes, (13 + 7) / 8 + 1 gives 3 words, which is 24 bytes. size keeps the true
  // byte count so that Attach sees the exact length.
  explicit Held(const std::vector<std::uint8_t>& bytes)
      : storage((bytes.size() + 7) / 8 + 1), size(bytes.size()) {
    std::memcpy(storage.data(), bytes.data(), bytes.size());
  }
  const void* Data() const { return storage.data(); }
  std::vector<std::uint64_t> storage;
  std::size_t size;
};

TEST(Image, SwitchesAndLevelsAreFoldedIn) {
  Options options;
  Options::Add(options.phrases, "[fuck][you]", 1);
  Options::Add(options.phrases, "[dildo]", 2);
  Options::Add(options.domains, "bad.example", 3);
  Options::Add(options.groups, "alt.test", 1);
  // Levels[1] is level 2 and Levels[2] is level 3. In the cases below, level 2's log and e-mail
  // actions reach the image only when the global logging and notification switches are on. Because
  // level 3 does nothing, hosts is false in every case.
  options.record.Levels[1] = {0, 1, 1, 0};  // level 2: log and e-mail only
  options.record.Levels[2] = {0, 0, 0, 0};  // level 3: nothing at all
  struct Case {
    const char* name;
    void (*change)(OptionsRecord&);
    bool filtering;
    bool phrases, hosts, groups;
    std::uint16_t level2Actions;  // of the "[dildo]" entry, when present
  } cases[] = {
      {"everything on", [](OptionsRecord&) {}, true, true, false, true, 0},
      {"logging on", [](OptionsRecord& r) { r.EnableLogging = 1; }, true, true, false, true,
       kActionLog},
      {"logging and mail on", [](OptionsRecord& r) { r.EnableLogging = r.EnableNotification = 1; },
       true, true, false, true, kActionLog | kActionEmail},
      {"system off", [](OptionsRecord& r) { r.EnableSystem = 0; }, false, false, false, false, 0},
      {"phrases off", [](OptionsRecord& r) { r.EnablePhraseScanning = 0; }, true, false, false,
       true, 0},
      {"news off", [](OptionsRecord& r) { r.EnableNewsGroupsScanning = 0; }, true, true, false,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the cases do not build on one another.
    Options changed = options;
    c.change(changed.record);
    Held image(changed.Image());
    ImageView view;
    ASSERT_TRUE(view.Attach(image.Data(), image.size));
    EXPECT_EQ(view.Filtering(), c.filtering);
    EXPECT_EQ(view.ScansPhrases(), c.phrases);
    // The host's level does nothing, so the host is not in the image.
    EXPECT_EQ(view.ScansHosts(), c.hosts);
    EXPECT_EQ(view.ScansNewsGroups(), c.groups);
    // With phrase scanning off there are no phrase entries to inspect.
    if (!c.phrases) continue;
    // Stays 0 if the entry is absent, which also counts as "no actions".
    std::uint16_t dildoActions = 0;
    for (std::uint32_t i = 0; i < view.EntryCount(); ++i) {
      const EntryRecord& entry = view.Entry(i);
      if (std::string(view.EntryText(entry)) == "[dildo]") dildoActions = entry.actions;
    }
    EXPECT_EQ(dildoActions, c.level2Actions);
  }
}

// Three entries are refused. One has level 4, outside 1 to 3. One is a host containing a space.
// One is blank. That leaves [fine] and good.example as the two entries in the image. Only the
// first two problems have their text checked; the blank one is only counted.
TEST(Image, EntriesThatCannotBeUsedAreNamedAndLeftOut) {
  Options options;
  Options::Add(options.phrases, "[fine]", 1);
  Options::Add(options.phrases, "[odd level]", 4);
  Options::Add(options.domains, "not a host", 1);
  Options::Add(options.domains, "   ", 1);
  Options::Add(options.domains, "good.example", 1);
  std::vector<std::string> problems;
  Held image(options.Image(&problems));
  ImageView view;
  ASSERT_TRUE(view.Attach(image.Data(), image.size));
  EXPECT_EQ(view.EntryCount(), 2u);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("[odd level]"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("not a host"), std::string::npos) << problems[1];
}

// The expected results show how a host entry is normalised. It is lowercased and trimmed, and a
// trailing dot, a scheme, a path, a port, a leading "*." and IPv6 brackets are dropped. Spaces, a
// user part, an unclosed bracket or nothing left over all give an empty result.
TEST(Image, HostEntriesAsASupervisorTypesThem) {
  struct Case {
    const char* typed;
    const char* kept;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"  www.example.com.  ", "www.example.com"},
      {"https://www.example.com/some/page?x", "www.example.com"},
      {"*.example.com", "example.com"},
      {"example.com:8080", "example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"10.1.2.3", "10.1.2.3"},
      {"", ""},
      {"two words", ""},
      {"user@host", ""},
      {"[2001:db8::1", ""},
      {"ftp://*.Example.org.:21#top", "example.org"},
      {"*.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseHostEntry(c.typed), c.kept) << c.typed;
}

// The freestanding reading the configuration program shares: an output of
// exactly the name and its NUL takes it, one byte less takes nothing.
TEST(Image, HostEntryReadingFitsItsBufferOrLeavesItEmpty) {
  const std::string typed = "http://WWW.example.com/page";
  // sizeof a string literal counts its terminating NUL, so fit is 16 for the 15 characters of the
  // name.
  const std::size_t fit = sizeof "www.example.com";
  std::vector<char> out(fit, 'x');
  // The return value is the name's length without the NUL, 15.
  EXPECT_EQ(NormaliseHostEntry(typed.data(), typed.size(), out.data(), fit), fit - 1);
  EXPECT_STREQ(out.data(), "www.example.com");
  // The buffer is refilled with 'x' so the next check shows that the empty string was really
  // written.
  std::fill(out.begin(), out.end(), 'x');
  // With 15 bytes there is no room for the NUL, so nothing is kept, 0 is returned and out[0] is
  // set to NUL.
  EXPECT_EQ(NormaliseHostEntry(typed.data(), typed.size(), out.data(), fit - 1), 0u);
  EXPECT_EQ(out[0], '\0');
}

TEST(Image, HostsAddressesAndGroupsAreFound) {
  Options options;
  Options::Add(options.domains, "example.com");
  Options::Add(options.domains, "10.1.2.3");
  Options::Add(options.domains, "2001:db8::1");
  Options::Add(options.groups, "Alt.Test");
  Held image(options.Image());
  ImageView view;
  ASSERT_TRUE(view.Attach(image.Data(), image.size));
  struct Case {
    const char* name;
    bool found;
  } names[] = {
      {"example.com", true},     {"WWW.Example.COM.", true}, {"a.b.example.com", true},
      {"badexample.com", false}, {"example.com.au", false},  {"com", false},
      {"10.1.2.3", true},        {"10.1.2.30", false},       {"[2001:db8::1]", true},
      {"2001:db8:0::1", true},   {"2001:db8::2", false},     {"", false},
  };
  for (const Case& c : names) {
    EXPECT_EQ(view.FindHost(c.name, std::strlen(c.name)) >= 0, c.found) << c.name;
  }
  std::uint8_t v4[4] = {10, 1, 2, 3};
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  std::uint8_t other[4] = {10, 1, 2, 4};
  EXPECT_GE(view.FindAddress(4, v4), 0);
  EXPECT_GE(view.FindAddress(6, mapped), 0);
  EXPECT_LT(view.FindAddress(4, other), 0);
  // News groups match regardless of case, but only on the whole name: a prefix or a longer name is
  // not found.
  EXPECT_GE(view.FindGroup("alt.test", 8), 0);
  EXPECT_GE(view.FindGroup("ALT.TEST", 8), 0);
  EXPECT_LT(view.FindGroup("alt.tes", 7), 0);
  EXPECT_LT(view.FindGroup("alt.test.x", 10), 0);
}

// The undamaged image must attach first, so that each refusal below comes from its damage alone.
TEST(Image, ADamagedImageIsRefused) {
  Options options;
  Options::Add(options.phrases, "[fuck][you]");
  Options::Add(options.domains, "example.com");
  Options::Add(options.groups, "alt.test");
  std::vector<std::uint8_t> good = options.Image();
  {
    Held image(good);
    ImageView view;
    ASSERT_TRUE(view.Attach(image.Data(), image.size));
  }
  struct Case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&);
  } cases[] = {
      {"cut short", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 8); }},
      {"header only", [](std::vector<std::uint8_t>& b) { b.resize(sizeof(ImageHeader)); }},
      {"a byte of the body flipped", [](std::vector<std::uint8_t>& b) { b[b.size() / 2] ^= 1; }},
      {"another magic", [](std::vector<std::uint8_t>& b) { b[0] = 'X'; }},
      {"a newer version",
       [](std::vector<std::uint8_t>& b) { reinterpret_cast<ImageHeader*>(b.data())->version++; }},
      {"a section beyond the end",
       [](std::vector<std::uint8_t>& b) {
         // An offset of 1 GiB is far beyond the end of this small image.
         reinterpret_cast<ImageHeader*>(b.data())->hosts.offset = 1u << 30;
       }},
      {"more hosts than the section holds",
       [](std::vector<std::uint8_t>& b) { reinterpret_cast<ImageHeader*>(b.data())->hostCount++; }},
  };
  for (const Case& c : cases) {
    // Each damage is applied to a fresh copy of the good bytes.
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    Held image(bytes);
    ImageView view;
    EXPECT_FALSE(view.Attach(image.Data(), image.size)) << c.name;
  }
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumarkin-publisher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Maps the control file read-only and shared, so changes the publisher makes later are seen
  // through this mapping. The descriptor can be closed at once because the mapping outlives it.
  // Returns nullptr if open or mmap fails; the caller unmaps the block.
  const ControlBlock* MapControl() {
    int fd = open((folder_ + "/" + kControlFileName).c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    void* block = mmap(nullptr, kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return block == MAP_FAILED ? nullptr : static_cast<const ControlBlock*>(block);
  }
  std::string folder_;
};

TEST_F(PublisherTest, PublishesWholeImagesWithRisingGenerations) {
  // A temporary image an engine left behind when it died.
  std::string stale = folder_ + "/" + kImageTemporaryPrefix + "999999";
  { std::ofstream(stale) << "half"; }
  Publisher publisher;
  ASSERT_TRUE(publisher.Open(folder_));
  // Open removes the temporary image left behind by a dead engine.
  EXPECT_FALSE(fs::exists(stale));
  const ControlBlock* control = MapControl();
  ASSERT_NE(control, nullptr);
  // Until the first Publish, the block says there is no image.
  EXPECT_EQ(control->state.load(), kControlEmpty);

  Options options;
  Options::Add(options.phrases, "[dildo]");
  std::vector<std::uint8_t> image = options.Image();
  ASSERT_TRUE(publisher.Publish(image));
  EXPECT_EQ(control->state.load(), kControlPublished);
  std::uint64_t first = control->generation.load();
  struct stat info {};
  ASSERT_EQ(stat((folder_ + "/" + kImageFileName).c_str(), &info), 0);
  // Only the permission bits are compared: read-only for everyone.
  EXPECT_EQ(info.st_mode & 0777, 0444u) << "nobody may change a published image";

  // What a program maps carries the generation the control block says.
  std::ifstream file(folder_ + "/" + kImageFileName, std::ios::binary);
  // Reads the published file whole, as a program mapping it would see it.
  std::vector<std::uint8_t> published((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
  Held held(published);
  ImageView view;
  ASSERT_TRUE(view.Attach(held.Data(), held.size));
  EXPECT_EQ(view.Generation(), first);

  publisher.Withdraw();
  EXPECT_EQ(control->state.load(), kControlWithdrawn);
  // Withdrawing also moves the generation on, so a reader can tell that something changed.
  EXPECT_GT(control->generation.load(), first);
  // A new engine keeps counting on: a program that mapped the block sees
  // the generation move on, never back.
  publisher.Close();
  Publisher next;
  ASSERT_TRUE(next.Open(folder_));
  // A new publisher counts on from the generation in the existing block, so a generation is never
  // reused across engine restarts.
  EXPECT_GT(next.NextGeneration(), control->generation.load());
  // The cast only removes const, which munmap requires; the block was mapped read-only.
  munmap(const_cast<ControlBlock*>(control), kControlFileSize);
}

}  // namespace
}  // namespace lumarkin::filter
