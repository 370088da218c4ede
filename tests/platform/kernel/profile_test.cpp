// Profile strings over WIN.INI: reading, buffers, writing, no-op writes,
// refused input, and two programs writing at once; private profiles: where
// their file lies, numbers, and that they leave WIN.INI alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

// Each test starts with no WIN.INI in the fresh Windows directory set up by KernelTest.
class ProfileTest : public KernelTest {
 protected:
  // The exact upper-case name. A test that needs another case uses WindirFile directly.
  std::string Ini() const { return WindirFile("WIN.INI"); }
  std::string Get(const char* section, const char* key, const char* def, int size = 256) {
    // The buffer holds size+1 bytes of '#' and no terminator of its own, so the text ends only
    // where GetProfileString wrote a NUL. The count it returns must equal that text's length; for
    // example, size 2 over "abcdef" gives "a" and 1. With the default size of 256, no case is cut.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
    int copied = GetProfileString(section, key, def, buffer.data(), size);
    EXPECT_EQ(static_cast<size_t>(copied), std::string(buffer.data()).size());
    return buffer.data();
  }
};

// One read case: the bytes written as WIN.INI, then the section, key and default handed to the
// lookup.
struct ReadCase {
  int number;
  const char* file;  // nullptr: no WIN.INI at all
  const char* section;
  const char* key;
  const char* def;
  const char* expected;
};

// Going by the expectations, names match in any case and lose surrounding blanks, while inner
// blanks in a value stay (6). A ';' line is skipped (7), the first match wins (13), and a key
// before any section belongs to none (12). A UTF-8 byte-order mark is skipped only at the very
// start of the file (18, 19, not 20). A null default reads as "" (10).
const ReadCase kReadCases[] = {
    {1, "[Windows]\r\nLoad=abc\r\n", "windows", "LOAD", "d", "abc"},
    {2, "[windows]\r\nload=abc\r\n", "WINDOWS", "Load", "d", "abc"},
    {3, nullptr, "windows", "load", "dflt", "dflt"},
    {4, "[other]\r\nload=x\r\n", "windows", "load", "dflt", "dflt"},
    {5, "[windows]\r\nrun=x\r\n", "windows", "load", "dflt", "dflt"},
    {6, "  [ windows ]  \n  load   =   x  y  \n", "windows", "load", "d", "x  y"},
    {7, "[windows]\r\n;load=commented\r\n", "windows", "load", "d", "d"},
    {8, "[a]\r\nk=1\r\n[b]\r\nk=2\r\n", "b", "k", "d", "2"},
    {9, "[windows]\r\nload=\r\n", "windows", "load", "d", ""},
    {10, "[windows]\r\nrun=x\r\n", "windows", "load", nullptr, ""},
    {11, "[a]\r\nk=a=b\r\n", "a", "k", "d", "a=b"},
    {12, "k=outside\r\n[a]\r\nk=inside\r\n", "a", "k", "d", "inside"},
    {13, "[a]\r\nk=first\r\nk=second\r\n", "a", "k", "d", "first"},
    {14, "[a]\nk=lf only\n[b]\r\nj=crlf\r\n", "b", "j", "d", "crlf"},
    {15, "[a]\r\nk=1\r\n", nullptr, "k", "d", "d"},
    {16, "[a]\r\nk=1\r\n", "a", nullptr, "d", "d"},
    {17, "[a]\r\nkey with blanks = v\r\n", "a", "KEY WITH BLANKS", "d", "v"},
    {18, "\xEF\xBB\xBF[windows]\r\nload=after a mark\r\n", "windows", "load", "d", "after a mark"},
    {19, "\xEF\xBB\xBF\r\n[windows]\r\nload=x\r\n", "windows", "load", "d", "x"},
    {20, "[windows]\r\n\xEF\xBB\xBFload=x\r\n", "windows", "load", "d", "d"},
};

TEST_F(ProfileTest, ReadsByTheOldRules) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    // Each case replaces or removes WIN.INI, so no case sees the previous case's file.
    if (c.file != nullptr) {
      WriteFile(Ini(), c.file);
    } else {
      std::remove(Ini().c_str());
    }
    EXPECT_EQ(Get(c.section, c.key, c.def), c.expected);
  }
}

// WIN.INI is found under a lower-case name, and the write updates that same file instead of
// creating a second one.
TEST_F(ProfileTest, FindsTheFileInAnotherCase) {
  WriteFile(WindirFile("win.ini"), "[windows]\r\nload=lower\r\n");
  EXPECT_EQ(Get("windows", "load", "d"), "lower");
  ASSERT_TRUE(WriteProfileString("windows", "run", "r"));
  EXPECT_FALSE(Exists(Ini()));
  EXPECT_EQ(ReadFile(WindirFile("win.ini")), "[windows]\r\nload=lower\r\nrun=r\r\n");
}

// size is the buffer length passed to the call; expected is the text the buffer must then hold.
struct BufferCase {
  int number;
  int size;
  const char* expected;
};

// The value "abcdef" (6 bytes) and the default "ghijk" (5 bytes).
const BufferCase kValueBuffers[] = {
    {1, 7, "abcdef"}, {2, 6, "abcde"}, {3, 2, "a"}, {4, 1, ""}, {5, 100, "abcdef"}};
// A size of n holds at most n-1 characters plus the NUL. For "ghijk", 6 fits all of it, 5 drops
// the 'k', and 1 leaves only the terminator.
const BufferCase kDefaultBuffers[] = {{1, 6, "ghijk"}, {2, 5, "ghij"}, {3, 1, ""}};

TEST_F(ProfileTest, CutsToTheBufferAndTerminates) {
  WriteFile(Ini(), "[s]\r\nk=abcdef\r\n");
  for (const BufferCase& c : kValueBuffers) {
    SCOPED_TRACE("value case " + std::to_string(c.number));
    EXPECT_EQ(Get("s", "k", "d", c.size), c.expected);
  }
  for (const BufferCase& c : kDefaultBuffers) {
    SCOPED_TRACE("default case " + std::to_string(c.number));
    EXPECT_EQ(Get("s", "missing", "ghijk", c.size), c.expected);
  }
  // With size 0, not even a terminator may be written, so "xyz" survives and 0 is returned. A null
  // buffer also gives 0.
  char untouched[4] = {'x', 'y', 'z', '\0'};
  EXPECT_EQ(GetProfileString("s", "k", "d", untouched, 0), 0);
  EXPECT_STREQ(untouched, "xyz");
  EXPECT_EQ(GetProfileString("s", "k", "d", nullptr, 10), 0);
}

// before is the file as it stands when the write is made; after is its exact bytes once
// WriteProfileString has run.
struct WriteCase {
  int number;
  const char* before;  // nullptr: no WIN.INI
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

// Going by the results, a new value keeps the key's spelling and place (2), and "x = 1" is matched
// and rewritten as "x=2" (10). A new key goes after the section's last key, ahead of blank lines
// and trailing comments (3, 8), and a new section follows a blank line (4). A null value deletes
// the key (5), and a null key deletes the section through every line up to the next header,
// comments included (6).
const WriteCase kWriteCases[] = {
    {1, nullptr, "windows", "load", "timbrelo", "[windows]\r\nload=timbrelo\r\n"},
    {2, "; top\r\n[Windows]\r\nLoad=a\r\nrun=b\r\n\r\n[Other]\r\nx=1\r\n", "windows", "load",
     "a timbrelo", "; top\r\n[Windows]\r\nLoad=a timbrelo\r\nrun=b\r\n\r\n[Other]\r\nx=1\r\n"},
    {3, "[windows]\r\nrun=b\r\n\r\n[other]\r\nx=1\r\n", "windows", "load", "t",
     "[windows]\r\nrun=b\r\nload=t\r\n\r\n[other]\r\nx=1\r\n"},
    {4, "[a]\r\nx=1\r\n", "b", "y", "2", "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n"},
    {5, "[a]\r\nx=1\r\ny=2\r\n", "a", "X", nullptr, "[a]\r\ny=2\r\n"},
    {6, "[a]\r\nx=1\r\n; about b\r\n[b]\r\ny=2\r\n", "A", nullptr, nullptr, "[b]\r\ny=2\r\n"},
    {7, "[a]\nx=1\n", "a", "y", "2", "[a]\r\nx=1\r\ny=2\r\n"},
    {8, "[a]\r\n; note\r\nx=1\r\n; trailing\r\n", "a", "z", "3",
     "[a]\r\n; note\r\nx=1\r\nz=3\r\n; trailing\r\n"},
    {9, "[a]\r\n", "a", "x", "1", "[a]\r\nx=1\r\n"},
    {10, "[a]\r\nx = 1\r\n[b]\r\nx=1\r\n", "a", "x", "2", "[a]\r\nx=2\r\n[b]\r\nx=1\r\n"},
    {11, "[a]\r\nx=1\r\n[b]\r\n[a]\r\ny=2\r\n", "a", "z", "3",
     "[a]\r\nx=1\r\nz=3\r\n[b]\r\n[a]\r\ny=2\r\n"},
    {12, "[a]\r\nx=1\r\n[b]\r\n[a]\r\nx=2\r\n", "a", "x", nullptr, "[a]\r\n[b]\r\n[a]\r\n"},
    {13, "", "a", "x", "1", "[a]\r\nx=1\r\n"},
    {14, "[a]\r\nx=1\r\n", "a", "x", "", "[a]\r\nx=\r\n"},
    {15, "\xEF\xBB\xBF[windows]\r\nload=a\r\n", "windows", "load", "a timbrelo",
     "\xEF\xBB\xBF[windows]\r\nload=a timbrelo\r\n"},
    {16, "\xEF\xBB\xBF[windows]\r\nrun=r\r\n", "windows", "load", "t",
     "\xEF\xBB\xBF[windows]\r\nrun=r\r\nload=t\r\n"},
};

// Lines with LF alone come back as CRLF (7). A new key lands in the first of repeated sections
// (11), but deletion removes the key from every copy (12). A leading byte-order mark is kept (15,
// 16). After each write, the file must match `after` byte for byte, and a read must give the new
// value or, after a deletion, "gone".
TEST_F(ProfileTest, WritesKeepEverythingElse) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    if (c.before != nullptr) {
      WriteFile(Ini(), c.before);
    } else {
      std::remove(Ini().c_str());
    }
    ASSERT_TRUE(WriteProfileString(c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(Ini()), c.after);
    if (c.key != nullptr) {
      EXPECT_EQ(Get(c.section, c.key, "gone"), c.value != nullptr ? c.value : "gone");
    }
  }
}

// result is the value WriteProfileString must return.
struct Untouched {
  int number;
  const char* section;
  const char* key;
  const char* value;
  BOOL result;
};

// Writes that change nothing (TRUE) and writes refused for breaking the
// file's lines (FALSE): neither may touch WIN.INI.
const Untouched kUntouchedCases[] = {
    {1, "windows", "load", "a b", TRUE},
    {2, "WINDOWS", "LOAD", "a b", TRUE},
    {3, "windows", "load", "  a b ", TRUE},
    {4, "windows", "absent", nullptr, TRUE},
    {5, "absent", nullptr, nullptr, TRUE},
    {6, "absent", "absent", nullptr, TRUE},
    {7, "windows", "load", "a\r\n[evil]\r\nk=v", FALSE},
    {8, "windows", "lo\nad", "x", FALSE},
    {9, "windows", "lo=ad", "x", FALSE},
    {10, "win]dows", "load", "x", FALSE},
    {11, "", "load", "x", FALSE},
    {12, "windows", "", "x", FALSE},
    {13, nullptr, "load", "x", FALSE},
};

TEST_F(ProfileTest, WritesThatChangeNothingLeaveTheFileAlone) {
  // The file uses LF line ends. Since any rewrite produces CRLF, even an unchanged rewrite would
  // show in the byte comparison. A same value in another case of names, or with surrounding blanks
  // (2, 3), still counts as no change.
  const std::string original = "; keep\n[windows]\nload=a b\n";
  WriteFile(Ini(), original);
  // Set the file's time well into the past, so a rewrite shows.
  timespec past[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Ini().c_str(), past, 0), 0);
  struct stat before {};
  ASSERT_EQ(stat(Ini().c_str(), &before), 0);
  for (const Untouched& c : kUntouchedCases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    EXPECT_EQ(WriteProfileString(c.section, c.key, c.value), c.result);
    struct stat after {};
    ASSERT_EQ(stat(Ini().c_str(), &after), 0);
    // The unchanged inode shows the file was not swapped by a rename, and the unchanged
    // modification second shows it was not rewritten in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(ReadFile(Ini()), original);
  }
}

// Deleting a key or a section needs no file, so both calls succeed and WIN.INI stays absent.
TEST_F(ProfileTest, DeletingFromAMissingFileCreatesNothing) {
  EXPECT_TRUE(WriteProfileString("windows", "load", nullptr));
  EXPECT_TRUE(WriteProfileString("windows", nullptr, nullptr));
  EXPECT_FALSE(Exists(Ini()));
}

TEST_F(ProfileTest, AWriteKeepsTheFileMode) {
  // 0640 differs from WriteFile's default of 0644, so a rewrite that fell back to a default mode
  // would show.
  WriteFile(Ini(), "[a]\r\nx=1\r\n", 0640);
  ASSERT_TRUE(WriteProfileString("a", "x", "2"));
  struct stat info {};
  ASSERT_EQ(stat(Ini().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  std::vector<std::string> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(Windir())) {
    std::string name = entry.path().filename().string();
    // A leftover lock file is allowed. The streamed message is evaluated only on failure, so
    // front() is never called on an empty vector.
    if (name != "WIN.INI" && name != "WIN.INI.lock") leftovers.push_back(name);
  }
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
}

// Two copies of this binary in --profile-writer mode each add 25 keys, one to "race" and one to
// "Race". Since section names match in any case, all 50 keys must end in one section beside the
// earlier load key. If one writer's rewrite overwrote the other's, keys would read as "lost".
TEST_F(ProfileTest, TwoProgramsWritingAtOnceLoseNothing) {
  WriteFile(Ini(), "[windows]\r\nload=timbrelo\r\n");
  constexpr int kKeysEach = 25;
  const std::string count = std::to_string(kKeysEach);
  pid_t first = Start({SelfPath(), "--profile-writer", "race", "first", count});
  pid_t second = Start({SelfPath(), "--profile-writer", "Race", "second", count});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
  for (int i = 0; i < kKeysEach; ++i) {
    for (std::string prefix : {"first", "second"}) {
      std::string key = prefix + std::to_string(i);
      EXPECT_EQ(Get("race", key.c_str(), "lost"), "value of " + key);
    }
  }
  EXPECT_EQ(Get("windows", "load", "lost"), "timbrelo");
}

struct PrivateFileCase {
  int number;
  const char* existing;  // a file made beforehand (relative to the Windows directory), or nullptr
  const char* fileName;  // as the caller names it; "@" stands for the Windows directory
  const char* written;   // where the value lands, or nullptr when the write is refused
};

// Going by the cases, a bare name resolves inside the Windows directory, matches an existing file
// in any case and keeps that file's spelling (2, 3). A full path is used as given (4). An empty or
// null name is refused, and nothing is written.
const PrivateFileCase kPrivateFiles[] = {
    {1, nullptr, "LUMARKIN.INI", "LUMARKIN.INI"},
    {2, "lumarkin.ini", "LUMARKIN.INI", "lumarkin.ini"},
    {3, "LUMARKIN.INI", "LUMARKIN.INI", "LUMARKIN.INI"},
    {4, nullptr, "@/sub/OWN.INI", "sub/OWN.INI"},
    {5, nullptr, "", nullptr},
    {6, nullptr, nullptr, nullptr},
};

TEST_F(ProfileTest, APrivateProfileLiesWhereItsNameSays) {
  std::filesystem::create_directories(WindirFile("sub"));
  for (const PrivateFileCase& c : kPrivateFiles) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    // Clears every file any case can leave behind, WIN.INI included, so each case starts alike.
    for (const char* name : {"LUMARKIN.INI", "lumarkin.ini", "sub/OWN.INI", "WIN.INI"}) {
      std::remove(WindirFile(name).c_str());
    }
    if (c.existing != nullptr) WriteFile(WindirFile(c.existing), "[old]\r\nk=1\r\n");
    std::string fileName;
    if (c.fileName != nullptr) {
      fileName = c.fileName;
      // For example, "@/sub/OWN.INI" becomes Windir() + "/sub/OWN.INI".
      if (fileName.rfind("@", 0) == 0) fileName = Windir() + fileName.substr(1);
    }
    const char* name = c.fileName != nullptr ? fileName.c_str() : nullptr;
    // A refused write must also leave the read falling back to "none".
    EXPECT_EQ(WritePrivateProfileString("Lists", "Count", "2", name), c.written ? TRUE : FALSE);
    char buffer[16] = "untouched";
    int copied = GetPrivateProfileString("Lists", "Count", "none", buffer, sizeof buffer, name);
    EXPECT_STREQ(buffer, c.written ? "2" : "none");
    EXPECT_EQ(copied, static_cast<int>(std::strlen(buffer)));
    if (c.written != nullptr) {
      // An existing file keeps its content and gains the new section after a blank line.
      std::string expected = c.existing != nullptr ? "[old]\r\nk=1\r\n\r\n[Lists]\r\nCount=2\r\n"
                                                   : "[Lists]\r\nCount=2\r\n";
      EXPECT_EQ(ReadFile(WindirFile(c.written)), expected);
    }
    // Checked on refused cases too: a null or empty name must not land in WIN.INI.
    EXPECT_FALSE(Exists(Ini())) << "a private profile reached WIN.INI";
  }
}

// The same buffer table as for WIN.INI, used on a private file named relative to the Windows
// directory.
TEST_F(ProfileTest, APrivateProfileCutsAndRefusesAsWinIniDoes) {
  const std::string path = WindirFile("OWN.INI");
  WriteFile(path, "[s]\r\nk=abcdef\r\n");
  for (const BufferCase& c : kValueBuffers) {
    SCOPED_TRACE("value case " + std::to_string(c.number));
    std::vector<char> buffer(static_cast<size_t>(c.size) + 1, '#');
    GetPrivateProfileString("s", "k", "d", buffer.data(), c.size, "OWN.INI");
    EXPECT_STREQ(buffer.data(), c.expected);
  }
  // Both refused writes leave the file unchanged. Deleting its only section then leaves no bytes,
  // so the read gives "".
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "a\r\n[evil]", "OWN.INI"));
  EXPECT_FALSE(WritePrivateProfileString("s]", "k", "v", "OWN.INI"));
  EXPECT_TRUE(WritePrivateProfileString("s", nullptr, nullptr, "OWN.INI"));
  EXPECT_EQ(ReadFile(path), "");
}

struct IntCase {
  int number;
  const char* value;  // nullptr: the key is absent
  int def;
  UINT expected;
};

// Going by the table, leading blanks are skipped and digits are read up to the first non-digit.
// '+' is accepted, while '-' or no digits give 0 rather than the default. Values past 4294967295
// stop there. An absent key gives the default, so -1 comes back as 4294967295 in the unsigned
// result.
const IntCase kIntCases[] = {
    {1, "42", 7, 42},
    {2, "  42  ", 7, 42},
    {3, "42abc", 7, 42},
    {4, "abc", 7, 0},
    {5, "", 7, 0},
    {6, "-5", 7, 0},
    {7, "+9", 7, 9},
    {8, nullptr, 7, 7},
    {9, "4294967295", 7, 4294967295U},
    {10, "99999999999", 7, 4294967295U},
    {11, "007", 7, 7},
    {12, nullptr, -1, 4294967295U},
};

TEST_F(ProfileTest, AProfileNumberIsItsLeadingDigits) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    WriteFile(WindirFile("OWN.INI"),
              c.value != nullptr ? std::string("[s]\r\nn=") + c.value + "\r\n" : "[s]\r\n");
    EXPECT_EQ(GetPrivateProfileInt("s", "n", c.def, "OWN.INI"), c.expected);
  }
}

}  // namespace
}  // namespace lumarkin::platform::test
