// The supervised accounts' list as the system copy of the sockets module
// reads it at load, and the uid mapping through a user namespace.
#include "winsock/supervision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/supervised_list.h"

namespace lumarkin::winsock {
namespace {

// Hands the parser the string's bytes and length, so each case can pass a literal list and a uid
// and get back the module's decision for that uid.
Supervision Parse(const std::string& text, uid_t uid) {
  return ParseSupervision(text.data(), text.size(), uid);
}

// The service line names the service account; a uid is supervised only when a valid uid line lists
// it and a service is named.
TEST(Supervision, ListedUidsWithTheServiceNamed) {
  // The list has a comment line, leading spaces, a tab and trailing spaces, and it lists 10030 but
  // not 1003. So 1003 must come out unsupervised, which shows a uid matches only as a whole number
  // and never as a prefix of a longer one.
  std::string list = "# written by supervise.sh\nservice 998\nuid 1001\n  uid\t1002  \nuid 10030\n";
  struct Case {
    uid_t uid;
    bool supervised;
  } cases[] = {{1001, true}, {1002, true}, {10030, true}, {1003, false}, {0, false}, {998, false}};
  // Whatever uid is asked about, the service comes back as 998. The service's own uid 998 and
  // root's uid 0 are never supervised here, because neither has a uid line.
  for (const Case& c : cases) {
    Supervision supervision = Parse(list, c.uid);
    EXPECT_EQ(supervision.supervised, c.supervised) << c.uid;
    EXPECT_EQ(supervision.service, 998u);
  }
  // Without a service nothing can be trusted: nobody is supervised.
  EXPECT_FALSE(Parse("uid 1001\n", 1001).supervised);
  // Words that only begin like a key, and numbers too large, count for
  // nothing.
  EXPECT_FALSE(Parse("service 998\nuids 1001\nuid 99999999999\n", 1001).supervised);
  // A line that starts with # is a comment even when the rest of it would be a valid uid line.
  EXPECT_FALSE(Parse("service 998\n#uid 1001\n", 1001).supervised);
}

// Each map line is "inside outside count". RealUid turns a uid seen inside the namespace into the
// machine's own uid. UidHere goes the other way, and its last argument is what comes back when no
// line covers the uid.
TEST(Supervision, UidsThroughAUserNamespace) {
  // Maps every uid onto itself, the way the machine's own namespace shows it.
  const std::string initial = "         0          0 4294967295\n";
  // Maps only inside uid 0 onto 1001, as a namespace made by an unprivileged user with root mapped
  // to itself.
  const std::string rootless = "         0       1001          1\n";
  // With two ranges, inside 5 falls in the first line: 100000 + (5 − 0) = 100005. Inside 1000
  // falls in the second line: 1001 + (1000 − 1000) = 1001.
  const std::string ranges = "0 100000 1000\n1000 1001 1\n";
  EXPECT_EQ(RealUid(initial.data(), initial.size(), 1001), 1001u);
  EXPECT_EQ(RealUid(rootless.data(), rootless.size(), 0), 1001u);
  EXPECT_EQ(RealUid(ranges.data(), ranges.size(), 1000), 1001u);
  EXPECT_EQ(RealUid(ranges.data(), ranges.size(), 5), 100005u);
  // 7 is outside the single-uid range starting at 0, so the machine uid cannot be told.
  EXPECT_EQ(RealUid(rootless.data(), rootless.size(), 7), kUnknownUid) << "unmapped: unknown";
  EXPECT_EQ(RealUid("", 0, 65534), kUnknownUid) << "an empty map tells nothing";
  EXPECT_EQ(UidHere(initial.data(), initial.size(), 0, 65534), 0u);
  // Outside uid 0 is not in the rootless map, so the fallback 65534 is returned.
  EXPECT_EQ(UidHere(rootless.data(), rootless.size(), 0, 65534), 65534u);
  EXPECT_EQ(UidHere(rootless.data(), rootless.size(), 1001, 65534), 0u);
  // 100999 lies in the first range: 100999 − 100000 + 0 = 999.
  EXPECT_EQ(UidHere(ranges.data(), ranges.size(), 100999, 65534), 999u);
}

// The gate at load, as a process finds itself: in the machine's own user
// namespace, or in one a user made, with or without a map.
TEST(Supervision, TheGateInEachKindOfUserNamespace) {
  // Names the service but lists no uid, so nobody can be supervised by it.
  const std::string list = "service 998\nuid 1001\n";
  const std::string nobody = "service 998\n";
  struct Case {
    const char* name;
    uid_t listOwner;  // as the namespace shows root's list
    mode_t listMode;
    const std::string* text;
    const char* uidMap;  // nullptr: cannot be read
    uid_t inside;        // getuid()
    bool listed, supervised;
    // The service's uid as this namespace sees it. It is 65534 wherever 998 has no mapping inside,
    // and it is checked only for supervised cases.
    uid_t serviceHere;
  } const cases[] = {
      {"the machine's namespace, a listed uid", 0, 0644, &list, "0 0 4294967295", 1001, true, true,
       998},
      {"the machine's namespace, another uid", 0, 0644, &list, "0 0 4294967295", 1002, true, false,
       998},
      {"unshare -U -r by a listed uid", 65534, 0644, &list, "0 1001 1", 0, true, true, 65534},
      {"unshare -U -r by another uid", 65534, 0644, &list, "0 1002 1", 0, true, false, 65534},
      {"unshare -U, no map: any uid may be a listed one", 65534, 0644, &list, "", 65534, true, true,
       65534},
      {"a map that cannot be read", 65534, 0644, &list, nullptr, 0, true, true, 65534},
      {"a map without this process's uid", 65534, 0644, &list, "0 100000 1000\n", 65534, true, true,
       65534},
      {"no map, and nobody listed", 65534, 0644, &nobody, "", 65534, true, false, 65534},
      {"the machine's namespace, a list not root's", 1001, 0644, &list, "0 0 4294967295", 1001,
       true, false, 0},
      {"no map, a list others may write", 65534, 0664, &list, "", 65534, true, false, 0},
  };
  // Every case has a list that exists and is a regular file; only its owner, mode, text, the uid
  // map and the inside uid vary between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisionFacts facts;
    facts.listExists = true;
    facts.listRegular = true;
    facts.listOwner = c.listOwner;
    // The file-type bits are added so the mode looks like a real stat result for a regular file.
    facts.listMode = S_IFREG | c.listMode;
    facts.list = c.text->data();
    facts.listLength = static_cast<long>(c.text->size());
    // A null map leaves the facts without one, which models a map that cannot be read. An empty
    // string is a map that was read and holds no lines.
    if (c.uidMap != nullptr) {
      facts.uidMap = c.uidMap;
      facts.uidMapLength = static_cast<long>(std::strlen(c.uidMap));
    }
    facts.inside = c.inside;
    Supervision supervision = DecideSupervision(facts);
    EXPECT_EQ(supervision.listed, c.listed);
    EXPECT_EQ(supervision.supervised, c.supervised);
    if (c.supervised) {
      EXPECT_EQ(supervision.serviceHere, c.serviceHere);
    }
  }
  // Default facts carry no list at all, so the module has nothing listed and nothing to act on.
  EXPECT_FALSE(DecideSupervision(SupervisionFacts{}).listed)
      << "no list: nothing to stand back for";
}

// Where the uid cannot be told, the image is the supervised accounts'
// profile's when they all share one; when their profiles differ no image is
// known to be the program's own (the module then keeps it off the
// Internet). A map makes the uid, and so the profile, known again.
TEST(Supervision, WithoutAMapTheProfileIsKnownOnlyWhenTheAccountsShareOne) {
  // Each case pairs a list and a uid map with the profile expected. profileUnknown marks when the
  // real uid, and so the profile, cannot be told.
  struct Case {
    const char* list;
    const char* uidMap;
    uid_t inside;
    bool supervised;
    const char* profile;
    bool profileUnknown;
  } const cases[] = {
      {"service 998\nuid 1001\nuid 1002\n", "", 65534, true, "", false},
      {"service 998\nuid 1001 teen\nuid 1002 teen\n", "", 65534, true, "teen", false},
      {"service 998\nuid 1001 teen\nuid 1002 teen\nuid 1001 small\n", "", 65534, true, "teen",
       false},  // a uid's first line gives its profile
      {"service 998\nuid 1001\nuid 1002 teen\n", "", 65534, true, "", true},
      {"service 998\nuid 1001 teen\nuid 1002\n", "", 65534, true, "", true},
      {"service 998\nuid 1001 teen\nuid 1002 teens\n", "", 65534, true, "", true},
      {"service 998\nuid 1001 teen\nuid 1002 small\n", nullptr, 0, true, "", true},
      {"service 998\n", "", 65534, false, "", false},
      {"service 998\nuid 1001\nuid 1002 teen\n", "0 1002 1", 0, true, "teen", false},
      {"service 998\nuid 1001\nuid 1002 teen\n", "0 1001 1", 0, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + "map: " + (c.uidMap != nullptr ? c.uidMap : "unread"));
    SupervisionFacts facts;
    facts.listExists = true;
    facts.listRegular = true;
    // Owner 65534 with mode 0644 is how root's list appears inside a user namespace, so every case
    // here passes the ownership and mode checks.
    facts.listOwner = 65534;
    facts.listMode = S_IFREG | 0644;
    facts.list = c.list;
    facts.listLength = static_cast<long>(std::strlen(c.list));
    if (c.uidMap != nullptr) {
      facts.uidMap = c.uidMap;
      facts.uidMapLength = static_cast<long>(std::strlen(c.uidMap));
    }
    facts.inside = c.inside;
    Supervision supervision = DecideSupervision(facts);
    EXPECT_EQ(supervision.supervised, c.supervised);
    // The profile is a C string, and it is empty when the deciding uid line names none.
    EXPECT_EQ(std::string(supervision.profile), c.profile);
    EXPECT_EQ(supervision.profileUnknown, c.profileUnknown);
  }
}

// The one reader's rules, line by line: what the scripts refuse with the
// line's number is what the module and the service pass over.
TEST(SupervisedList, EachLineIsAUidAServiceOrAMistake) {
  using filter::SupervisedLineKind;
  using filter::SupervisedMistake;
  const std::string text =
      "# accounts\n"           // 1: nothing
      "uid 1001  # a child\n"  // 2
      "uid 998\n"              // 3: the service's own, named below
      "service 998\n"          // 4
      "\t uid\t0001002 \r\n"   // 5
      "uid 0\n"                // 6
      "uid 1001 1002\n"        // 7: a profile is no number
      "uid\n"                  // 8
      "uids 7\n"               // 9
      "uid -3\n"               // 10
      "uid 4294967295\n"       // 11
      "service 999\n"          // 12
      "\n"                     // 13: nothing
      "uid 1003 teen_2-b\n"    // 14
      "uid 1004 Teen\n"        // 15
      "uid 1005 _a\n"          // 16
      "uid 1006 " +
      std::string(32, 'x') +
      "\n"  // 17
      "uid 1007 " +
      std::string(33, 'x') +
      "\n"                     // 18
      "service 998 teen\n"     // 19
      "uid 1008 teen extra\n"  // 20
      "uid 1001 teen\n"        // 21: a second line for 1001, which line 2 decides
      "uid 0 teen\n";          // 22
  // For mistakes, value holds the number read, where one was read, and word holds the offending
  // word. For uid lines, profile holds the profile word.
  struct Expected {
    std::size_t number;
    SupervisedLineKind kind;
    SupervisedMistake mistake;
    std::uint32_t value;
    std::string word;
    std::string profile = "";
  } expected[] = {
      {2, SupervisedLineKind::kUid, SupervisedMistake::kNone, 1001, ""},
      {3, SupervisedLineKind::kMistake, SupervisedMistake::kServiceAccount, 998, ""},
      {4, SupervisedLineKind::kService, SupervisedMistake::kNone, 998, ""},
      {5, SupervisedLineKind::kUid, SupervisedMistake::kNone, 1002, ""},
      {6, SupervisedLineKind::kMistake, SupervisedMistake::kRoot, 0, ""},
      {7, SupervisedLineKind::kMistake, SupervisedMistake::kNotAProfile, 1001, "1002"},
      {8, SupervisedLineKind::kMistake, SupervisedMistake::kNotTwoWords, 0, ""},
      {9, SupervisedLineKind::kMistake, SupervisedMistake::kUnknownKeyword, 7, "uids"},
      {10, SupervisedLineKind::kMistake, SupervisedMistake::kNotAUid, 0, "-3"},
      {11, SupervisedLineKind::kMistake, SupervisedMistake::kNotAUid, 0, "4294967295"},
      {12, SupervisedLineKind::kMistake, SupervisedMistake::kSecondService, 999, ""},
      {14, SupervisedLineKind::kUid, SupervisedMistake::kNone, 1003, "", "teen_2-b"},
      {15, SupervisedLineKind::kMistake, SupervisedMistake::kNotAProfile, 1004, "Teen"},
      {16, SupervisedLineKind::kMistake, SupervisedMistake::kNotAProfile, 1005, "_a"},
      {17, SupervisedLineKind::kUid, SupervisedMistake::kNone, 1006, "", std::string(32, 'x')},
      {18, SupervisedLineKind::kMistake, SupervisedMistake::kNotAProfile, 1007,
       std::string(33, 'x')},
      {19, SupervisedLineKind::kMistake, SupervisedMistake::kNotTwoWords, 0, ""},
      {20, SupervisedLineKind::kMistake, SupervisedMistake::kNotTwoWords, 0, ""},
      {21, SupervisedLineKind::kUid, SupervisedMistake::kNone, 1001, "", "teen"},
      {22, SupervisedLineKind::kMistake, SupervisedMistake::kRoot, 0, ""},
  };
  filter::SupervisedList list(text.data(), text.size());
  std::vector<filter::SupervisedLine> lines;
  list.ForEachLine([&](const filter::SupervisedLine& line) { lines.push_back(line); });
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].number);
    EXPECT_EQ(lines[i].number, expected[i].number);
    EXPECT_EQ(lines[i].kind, expected[i].kind);
    EXPECT_EQ(lines[i].mistake, expected[i].mistake);
    // No usable number is read from these two kinds of line, so their value is left unchecked; the
    // 0 in the table is only filler.
    if (expected[i].mistake != SupervisedMistake::kNotAUid &&
        expected[i].mistake != SupervisedMistake::kNotTwoWords) {
      EXPECT_EQ(lines[i].value, expected[i].value);
    }
    // The word and profile are a pointer and a length that may be null, so the string is built
    // from the length, and null stands for empty.
    EXPECT_EQ(std::string(lines[i].word != nullptr ? lines[i].word : "", lines[i].wordLength),
              expected[i].word);
    EXPECT_EQ(
        std::string(lines[i].profile != nullptr ? lines[i].profile : "", lines[i].profileLength),
        expected[i].profile);
  }
  EXPECT_EQ(list.Service(), 998u);
  EXPECT_EQ(list.ServiceLine(), 4u);
  std::vector<std::uint32_t> supervised;
  list.ForEachSupervised([&](std::uint32_t uid) { supervised.push_back(uid); });
  EXPECT_EQ(supervised, (std::vector<std::uint32_t>{1001, 1002, 1003, 1006, 1001}));
  // The module reads the same: only the lines without a mistake count, and
  // a uid's first line gives its profile.
  struct Module {
    uid_t uid;
    bool supervised;
    std::string profile;
  } module[] = {{1001, true, ""},  {1002, true, ""},  {1003, true, "teen_2-b"},
                {1004, false, ""}, {1005, false, ""}, {1006, true, std::string(32, 'x')},
                {1007, false, ""}, {1008, false, ""}, {998, false, ""},
                {0, false, ""},    {7, false, ""}};
  // A uid whose only line has a mistake (1004, 1005, 1007, 1008) is not supervised at all; it does
  // not fall back to having no profile. For 1001 the first line wins, so its profile is empty.
  for (const Module& m : module) {
    Supervision supervision = Parse(text, m.uid);
    EXPECT_EQ(supervision.supervised, m.supervised) << m.uid;
    EXPECT_EQ(std::string(supervision.profile), m.profile) << m.uid;
    char folder[64];
    // An empty profile gives the system runtime folder; otherwise the folder is the profiles
    // folder, a slash and the profile.
    ASSERT_TRUE(ServiceRuntimeFolder(supervision, folder, sizeof folder));
    EXPECT_EQ(std::string(folder), m.profile.empty()
                                       ? std::string(kSystemRuntimeFolder)
                                       : std::string(kProfilesRuntimeFolder) + "/" + m.profile)
        << m.uid;
  }
  // A folder that does not fit is refused, an exact fit taken.
  Supervision teen = Parse(text, 1003);
  std::string teenFolder = std::string(kProfilesRuntimeFolder) + "/teen_2-b";
  char exact[64];
  // The folder's length plus one leaves room for the terminating NUL, so this is the smallest size
  // the function accepts.
  EXPECT_TRUE(ServiceRuntimeFolder(teen, exact, teenFolder.size() + 1));
  EXPECT_EQ(std::string(exact), teenFolder);
  // One byte short leaves no room for the NUL, and the function refuses rather than cutting the
  // path short.
  EXPECT_FALSE(ServiceRuntimeFolder(teen, exact, teenFolder.size()));
}

}  // namespace
}  // namespace lumarkin::winsock
