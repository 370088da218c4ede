// The subscribed lists' lines and contents: each format's lines taken,
// refused or taken as exceptions; names made into the set's form (case, a
// trailing dot, a leading "*.", international names); a category tree in a
// folder and in a real .tar.gz archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/lists/lines.h"
#include "engine/lists/sources.h"

namespace lumarkin::filter::lists {
namespace {

namespace fs = std::filesystem;

class Collect : public NameSink {
 public:
  void Name(std::string_view name, bool exception) override {
    names.push_back((exception ? "allow " : "") + std::string(name));
  }
  std::vector<std::string> names;
};

struct LineCase {
  int number;
  const char* line;
  LineKind kind;
  std::vector<std::string> names;  // "allow x" for an exception
};

const LineCase kLines[] = {
    // Plain names.
    {1, "example.com", LineKind::kTaken, {"example.com"}},
    {2, "  Example.COM  ", LineKind::kTaken, {"example.com"}},
    {3, "example.com\r", LineKind::kTaken, {"example.com"}},
    {4, "example.com # a note", LineKind::kTaken, {"example.com"}},
    {5, "xn--bcher-kva.de", LineKind::kTaken, {"xn--bcher-kva.de"}},
    {6, "_dmarc.example.com", LineKind::kTaken, {"_dmarc.example.com"}},
    {7, "xxx", LineKind::kTaken, {"xxx"}},
    // Comments and blanks.
    {10, "", LineKind::kNothing, {}},
    {11, "   \t ", LineKind::kNothing, {}},
    {12, "# hosts of ads", LineKind::kNothing, {}},
    {13, "! Title: a list", LineKind::kNothing, {}},
    {14, "[Adblock Plus 2.0]", LineKind::kNothing, {}},
    // Hosts files.
    {20, "0.0.0.0 ads.example.com", LineKind::kTaken, {"ads.example.com"}},
    {21, "127.0.0.1\tads.example.com\ttrack.example.net", LineKind::kTaken,
     {"ads.example.com", "track.example.net"}},
    {22, "::1 ads.example.com", LineKind::kTaken, {"ads.example.com"}},
    {23, ":: ads.example.com  # blocked", LineKind::kTaken, {"ads.example.com"}},
    {24, "127.0.0.1 localhost", LineKind::kNothing, {}},
    {25, "::1 ip6-localhost ip6-loopback", LineKind::kNothing, {}},
    {26, "255.255.255.255 broadcasthost", LineKind::kNothing, {}},
    {27, "0.0.0.0 0.0.0.0", LineKind::kNothing, {}},
    {28, "93.184.216.34 example.com", LineKind::kRefused, {}},
    {29, "0.0.0.0 ads.example.com bad_name!", LineKind::kRefused, {}},
    // Adblock domain rules.
    {40, "||example.com^", LineKind::kTaken, {"example.com"}},
    {41, "||Ads.Example.com^$important", LineKind::kTaken, {"ads.example.com"}},
    {42, "||example.com^|", LineKind::kTaken, {"example.com"}},
    {43, "@@||good.example.com^", LineKind::kTaken, {"allow good.example.com"}},
    {44, "||*.example.com^", LineKind::kTaken, {"example.com"}},
    {45, "||example.com", LineKind::kRefused, {}},
    {46, "||example.com^$third-party", LineKind::kRefused, {}},
    {47, "||example.com/ads/*", LineKind::kRefused, {}},
    {48, "||example.com^/path", LineKind::kRefused, {}},
    {49, "example.com##.advert", LineKind::kRefused, {}},
    {50, "/banner[0-9]+/", LineKind::kRefused, {}},
    {51, "|https://example.com/", LineKind::kRefused, {}},
    // Not names.
    {60, "1.2.3.4", LineKind::kRefused, {}},
    {61, "2001:db8::1", LineKind::kRefused, {}},
    {62, "exa mple.com extra", LineKind::kRefused, {}},
    {63, "example..com", LineKind::kRefused, {}},
    {64, "<html><body>Please log in</body></html>", LineKind::kRefused, {}},
    {65, "address=/example.com/0.0.0.0", LineKind::kRefused, {}},
    {66, "http://example.com/page", LineKind::kRefused, {}},
};

TEST(ListLines, EachFormatIsTakenRefusedOrTakenAsAnException) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE("case " + std::to_string(c.number) + ": " + c.line);
    Collect sink;
    LineResult result = ReadListLine(c.line, sink);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(sink.names, c.names);
    if (c.kind == LineKind::kRefused) {
      EXPECT_STRNE(result.reason, "");
    }
  }
}

struct NameCase {
  int number;
  const char* given;
  const char* kept;  // "" when refused
};

const NameCase kNames[] = {
    {1, "WWW.Example.COM", "www.example.com"},
    {2, "example.com.", "example.com"},
    {3, "*.example.com", "example.com"},
    {4, "bücher.de", "xn--bcher-kva.de"},
    {5, "BÜCHER.DE", "xn--bcher-kva.de"},
    {6, "пример.рф", "xn--e1afmkfd.xn--p1ai"},
    {7, "faß.de", "xn--fa-hia.de"},  // IDNA 2008: ß stays a letter of its own
    {8, "a.b.c.d.e.f.g.example.org", "a.b.c.d.e.f.g.example.org"},
    {9, "", ""},
    {10, ".", ""},
    {11, "example..com", ""},
    {12, "exa\xFFmple.com", ""},
    {13, "\xE2\x98\x83.example", ""},  // IDNA 2008 has no symbols
    {14, "127.0.0.1", ""},
    {15, "label-of-sixty-four-bytes-is-one-byte-longer-than-a-label-may-be.com", ""},
};

TEST(ListNames, CaseTrailingDotWildcardAndInternationalNames) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE("case " + std::to_string(c.number) + ": " + c.given);
    char out[254];
    const char* reason = "";
    std::size_t length = NormaliseListName(c.given, out, reason);
    EXPECT_EQ(std::string(out, length), c.kept);
    if (length == 0) {
      EXPECT_STRNE(reason, "");
    }
  }
  // 253 bytes pass, 254 do not.
  std::string longest;
  while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
  std::string tooLong = "b" + longest.substr(1) + "b";
  char out[254];
  const char* reason = "";
  EXPECT_EQ(NormaliseListName(longest.substr(0, 253), out, reason), 253u);
  EXPECT_EQ(NormaliseListName(tooLong, out, reason), 0u);
}

class ListContents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "list-contents-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Write(const std::string& name, const std::string& text) {
    fs::path path = fs::path(root_) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::string root_;
};

TEST_F(ListContents, ATextFileIsReadLineByLineWithWhereItFailed) {
  std::string path = Write("list.txt",
                           "\xEF\xBB\xBF# a list\r\nOne.example\r\n0.0.0.0 two.example\r\n"
                           "||three.example^\r\n<html>\r\n@@||ok.three.example^\nlast.example");
  ListContent content{ListContent::Kind::kTextFile, path, {}};
  Collect sink;
  ReadCounts counts;
  ASSERT_TRUE(ReadListContent(content, sink, counts)) << counts.problem;
  EXPECT_EQ(sink.names, (std::vector<std::string>{"one.example", "two.example", "three.example",
                                                  "allow ok.three.example", "last.example"}));
  EXPECT_EQ(counts.lines, 7u);
  EXPECT_EQ(counts.taken, 5u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.firstRefused, "line 5: <html> (not a host name)");

  content.path = root_ + "/missing.txt";
  EXPECT_FALSE(ReadListContent(content, sink, counts));
  EXPECT_NE(counts.problem.find("missing.txt"), std::string::npos) << counts.problem;
}

TEST_F(ListContents, ACategoryTreeInAFolderAndInAnArchive) {
  Write("tree/blacklists/adult/domains", "adult.example\nmore.adult.example\n");
  Write("tree/blacklists/gambling/domains", "bets.example\n");
  Write("tree/blacklists/liste_blanche/domains", "school.example\n");
  Write("tree/blacklists/adult/urls", "adult.example/page\n");
  const std::string folder = root_ + "/tree/blacklists";
  const std::vector<std::string> wanted = {"adult", "gambling"};
  const std::vector<std::string> expected = {"adult.example", "more.adult.example",
                                             "bets.example"};

  ListContent content{ListContent::Kind::kCategoryFolder, folder, wanted};
  Collect fromFolder;
  ReadCounts counts;
  ASSERT_TRUE(ReadListContent(content, fromFolder, counts)) << counts.problem;
  EXPECT_EQ(fromFolder.names, expected);

  // The same tree as category lists are published: a gzipped tar.
  std::string archive = root_ + "/blacklists.tar.gz";
  std::string command = "tar -C " + root_ + "/tree -czf " + archive + " blacklists";
  ASSERT_EQ(std::system(command.c_str()), 0);
  content = {ListContent::Kind::kCategoryArchive, archive, wanted};
  Collect fromArchive;
  ASSERT_TRUE(ReadListContent(content, fromArchive, counts)) << counts.problem;
  std::sort(fromArchive.names.begin(), fromArchive.names.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(fromArchive.names, sorted);

  // A category the tree lacks, and a damaged archive, are problems.
  content.categories = {"adult", "violence"};
  Collect ignored;
  EXPECT_FALSE(ReadListContent(content, ignored, counts));
  EXPECT_NE(counts.problem.find("violence"), std::string::npos) << counts.problem;
  content.kind = ListContent::Kind::kCategoryFolder;
  content.path = folder;
  EXPECT_FALSE(ReadListContent(content, ignored, counts));
  EXPECT_NE(counts.problem.find("violence"), std::string::npos) << counts.problem;
  {
    std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(archive) / 2));
    file.write("\x00\x11\x22\x33\x44\x55\x66\x77", 8);
  }
  content = {ListContent::Kind::kCategoryArchive, archive, wanted};
  EXPECT_FALSE(ReadListContent(content, ignored, counts));
  EXPECT_NE(counts.problem.find("damaged"), std::string::npos) << counts.problem;
  fs::resize_file(archive, 40);
  EXPECT_FALSE(ReadListContent(content, ignored, counts));
  EXPECT_FALSE(counts.problem.empty());
}

TEST(ListCategories, WordsByCommasOrBlanks) {
  EXPECT_EQ(SplitCategories("adult, gambling  porn,adult"),
            (std::vector<std::string>{"adult", "gambling", "porn"}));
  EXPECT_TRUE(SplitCategories(" , ").empty());
}

}  // namespace
}  // namespace lumarkin::filter::lists
