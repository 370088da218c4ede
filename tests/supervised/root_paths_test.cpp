// Root's paths where another account may own a folder on the way
// (scripts/supervised/root_paths.h), on trees of real folders, links and
// owners made under /tmp. The owners need chown: run as root (as CI does);
// skipped otherwise.
#include "root_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lumarkin::supervised::OpenRootFolder;
using lumarkin::supervised::Removal;
using lumarkin::supervised::RemoveRootFolder;
using lumarkin::supervised::WriteRootFile;

// A uid other than root's, given to the folders that must belong to another account.
constexpr uid_t kOther = 65534;

// One name of a case's tree: a folder (mode, owner) or, with `link` set, a
// link to that path in the tree.
struct Entry {
  std::string path;
  // Mode and owner apply only to folders: Make takes any entry with a non-empty `link` as a link
  // and ignores both.
  mode_t mode;
  uid_t owner;
  std::string link;
};
// Defaults to a folder owned by root with mode 0755, the shape of a folder nobody but root can
// change.
Entry Dir(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  return {path, mode, owner, ""};
}
Entry Link(const std::string& path, const std::string& to) { return {path, 0, 0, to}; }

class RootPathsTest : public testing::Test {
 protected:
  // Each call makes a new unique base folder, so running it again inside a test gives a fresh,
  // empty tree; base_ is set only once mkdtemp has succeeded.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the owners of the trees need root (chown)";
    char base[] = "/tmp/lumarkin-root-paths-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
  }
  // An empty base_ (a skipped SetUp) removes nothing; the path comes from mkdtemp's template, so
  // the single quotes around it hold.
  void TearDown() override {
    if (!base_.empty()) std::system(("rm -rf -- '" + base_ + "'").c_str());
  }
  std::string At(const std::string& path) const { return base_ + "/" + path; }
  // Entries are made in order, so a folder must come before anything inside it and a link's target
  // before any case that relies on it.
  void Make(const std::vector<Entry>& tree) {
    for (const Entry& entry : tree) {
      if (!entry.link.empty()) {
        ASSERT_EQ(symlink(At(entry.link).c_str(), At(entry.path).c_str()), 0) << entry.path;
        continue;
      }
      // Made 0700 first, so no other account can reach the folder before its owner and mode are
      // set; chmod comes last because, unlike mkdir's mode, it is not masked by the umask, so bits
      // such as 01777 end up exactly as given.
      ASSERT_EQ(mkdir(At(entry.path).c_str(), 0700), 0) << entry.path;
      ASSERT_EQ(chown(At(entry.path).c_str(), entry.owner, entry.owner), 0) << entry.path;
      ASSERT_EQ(chmod(At(entry.path).c_str(), entry.mode), 0) << entry.path;
    }
  }
  bool Exists(const std::string& path) const {
    struct stat info {};
    // lstat, so a link counts as there even when its target is gone.
    return lstat(At(path).c_str(), &info) == 0;
  }
  std::set<std::string> Names(const std::string& path) const {
    std::set<std::string> names;
    // A folder that cannot be opened gives an empty set.
    if (DIR* dir = opendir(At(path).c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      closedir(dir);
    }
    return names;
  }
  // Takes a whole path, not one under the base; a file that cannot be read gives an empty string.
  static std::string Text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string base_;
};

TEST_F(RootPathsTest, OpensOnlyFoldersNobodyButRootCanChange) {
  struct Case {
    const char* what;
    std::vector<Entry> tree;
    std::string open;
    bool make;
    std::string refusedAt;  // empty: opened
    std::string notMade;    // a path that must not be there afterwards
  };
  const std::vector<Entry> rootTree = {Dir("a"), Dir("a/b")};
  const Entry kid = Dir("kid", 0755, kOther);
  // clang-format off
  const std::vector<Case> cases = {
      {"root's folders all the way", rootTree, "a/b", false, "", ""},
      {"missing folders made", rootTree, "a/new/deeper", true, "", ""},
      {"a missing folder, not to be made", rootTree, "a/new", false, "a/new", ""},
      {"an ancestor of another uid's", {kid, Dir("kid/x")}, "kid/x", false, "kid", ""},
      {"nothing made under another uid's folder", {kid}, "kid/policy", true, "kid", "kid/policy"},
      {"a link swapped in on the way, to a folder of root's",
       {kid, Dir("a"), Link("kid/room", "a")}, "kid/room/policy", true, "kid", "a/policy"},
      {"a link on the way in a folder of root's",
       {Dir("a"), Dir("a/b"), Link("l", "a")}, "l/b", false, "l", ""},
      {"a link as the last name", {Dir("a"), Link("l", "a")}, "l", true, "l", ""},
      {"a group-writable folder on the way, not sticky",
       {Dir("g", 0775), Dir("g/x")}, "g/x", false, "g", ""},
      {"a sticky folder of root's on the way, as /tmp",
       {Dir("s", 01777), Dir("s/x")}, "s/x", false, "", ""},
      {"a sticky folder of another's on the way",
       {Dir("t", 01777, kOther), Dir("t/x")}, "t/x", false, "t", ""},
      {"the folder written in writable by others, though sticky",
       {Dir("s", 01777)}, "s", false, "s", ""},
      {"the folder written in group-writable", {Dir("g", 0775)}, "g", false, "g", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Removing and remaking the base gives each case its own tree; on the first case this throws
    // away the empty tree the fixture made.
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Make(c.tree);
    std::string refusal;
    // For example, in the swapped-link case kid belongs to kOther, so the walk must stop at kid
    // with make set, and a/policy must not appear through the link.
    int fd = OpenRootFolder(At(c.open), c.make, &refusal);
    if (c.refusedAt.empty()) {
      ASSERT_GE(fd, 0) << refusal;
      struct stat opened {};
      struct stat named {};
      EXPECT_EQ(fstat(fd, &opened), 0);
      EXPECT_EQ(lstat(At(c.open).c_str(), &named), 0);
      // The same inode shows the descriptor is the folder at that name and not one reached through
      // a link.
      EXPECT_EQ(opened.st_ino, named.st_ino);
      EXPECT_EQ(opened.st_uid, 0u);
      if (c.make) {
        EXPECT_EQ(opened.st_mode & 07777, 0755u);
      }
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      // rfind at position 0 returning 0 means the refusal begins with the whole path of the
      // refused name followed by ": ".
      EXPECT_EQ(refusal.rfind(At(c.refusedAt) + ": ", 0), 0u) << refusal;
    }
    if (!c.notMade.empty()) {
      EXPECT_FALSE(Exists(c.notMade));
    }
  }
}

TEST_F(RootPathsTest, RefusesWhatIsNoWholePath) {
  // A relative path, an empty one, one with ".." and one with "." are each refused, with a reason,
  // even with make set.
  for (const std::string& path : {std::string("tmp/x"), std::string(""), At("a/../a"), At("./a")}) {
    std::string refusal;
    EXPECT_EQ(OpenRootFolder(path, true, &refusal), -1) << path;
    EXPECT_FALSE(refusal.empty());
  }
  EXPECT_FALSE(Exists("a"));
}

TEST_F(RootPathsTest, WritesInPlaceOfALinkWithoutFollowingIt) {
  Make({Dir("policy"), Dir("victim")});
  { std::ofstream(At("victim/file")) << "kept\n"; }
  ASSERT_EQ(symlink(At("victim/file").c_str(), At("policy/options.ini").c_str()), 0);
  std::string problem;
  int fd = OpenRootFolder(At("policy"), false, &problem);
  ASSERT_GE(fd, 0) << problem;
  // The link at options.ini is replaced by a regular file, not written through: the checks below
  // find mode 0640, uid 0, gid 4321 and the victim's text unchanged.
  EXPECT_TRUE(WriteRootFile(fd, "options.ini", "[Options]\n", 0640, 4321, &problem)) << problem;
  // A folder at the name stays; nothing half-written is left beside it.
  ASSERT_EQ(mkdir(At("policy/lists.ini").c_str(), 0755), 0);
  // A folder at the name fails the write, and a name leading out of the folder fails too.
  EXPECT_FALSE(WriteRootFile(fd, "lists.ini", "x", 0644, 0, &problem));
  EXPECT_FALSE(WriteRootFile(fd, "../victim/file", "x", 0644, 0, &problem));
  close(fd);

  struct stat info {};
  ASSERT_EQ(lstat(At("policy/options.ini").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 4321u);
  EXPECT_EQ(Text(At("policy/options.ini")), "[Options]\n");
  EXPECT_EQ(Text(At("victim/file")), "kept\n");
  // Only the two names remain, so neither failed write left a file of its own behind.
  EXPECT_EQ(Names("policy"), (std::set<std::string>{"options.ini", "lists.ini"}));
}

TEST_F(RootPathsTest, RemovesOnlyAnEmptyFolderOfRootsOnASafeWay) {
  struct Case {
    const char* what;
    std::vector<Entry> tree;
    std::string remove;
    Removal expected;
    std::string stays;  // a path that must still be there afterwards
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"an empty folder of root's", {Dir("a")}, "a", Removal::kRemoved, ""},
      {"one in a sticky folder of root's", {Dir("s", 01777), Dir("s/x")}, "s/x",
       Removal::kRemoved, ""},
      {"a folder with something in it", {Dir("a"), Dir("a/b")}, "a", Removal::kNotEmpty, "a/b"},
      {"nothing there", {}, "a", Removal::kAbsent, ""},
      {"nor the folder above", {}, "a/b", Removal::kAbsent, ""},
      {"a link where the folder was", {Dir("elsewhere", 0755, kOther), Link("a", "elsewhere")},
       "a", Removal::kRefused, "elsewhere"},
      {"a link on the way", {Dir("real"), Dir("real/x"), Link("a", "real")}, "a/x",
       Removal::kRefused, "real/x"},
      {"another uid's empty folder", {Dir("a", 0755, kOther)}, "a", Removal::kRefused, "a"},
      {"root's folder in another uid's", {Dir("kid", 0755, kOther), Dir("kid/x")}, "kid/x",
       Removal::kRefused, "kid/x"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Make(c.tree);
    std::string refusal;
    EXPECT_EQ(RemoveRootFolder(At(c.remove), &refusal), c.expected) << refusal;
    if (c.expected == Removal::kRemoved) {
      EXPECT_FALSE(Exists(c.remove));
    }
    if (c.expected == Removal::kRefused) {
      // A refusal begins with a path inside the case's tree, naming where it stopped.
      EXPECT_EQ(refusal.rfind(base_ + "/", 0), 0u) << refusal;
    }
    if (!c.stays.empty()) {
      EXPECT_TRUE(Exists(c.stays));
    }
  }
}

}  // namespace
