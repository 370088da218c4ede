// The one reader of what the engine publishes (format/published.h), on real
// files the engine's publisher wrote in a temporary runtime folder: each of
// the three taken when it is a regular file of the engine's user that
// nobody else may write and checks out whole; refused (and nothing left
// mapped) when it is another user's, writable by its group or others, a
// link, not a file, too short or damaged; errno as it was either way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/lists/compiler.h"
#include "engine/lists/lines.h"
#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "format/published.h"

namespace lumarkin::filter {
namespace {

namespace fs = std::filesystem;

class PublishedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "published-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ASSERT_TRUE(publisher_.Open(folder_));
    OptionsRecord options{};
    options.EnableSystem = 1;
    options.EnableDomainScanning = 1;
    options.Levels[0] = {1, 0, 0, 0};
    image_ = BuildImage(options, nullptr, nullptr, nullptr, 1).bytes;
    ASSERT_TRUE(publisher_.Publish(image_));
    lists::CompileList list;
    list.name = "Family";
    list.level = 1;
    list.read = [](lists::NameSink& sink) {
      lists::ReadListLine("listed.example", sink);
      return true;
    };
    lists::CompileResult compiled = lists::CompileHostSet({list}, {});
    ASSERT_TRUE(compiled.ok) << compiled.problem;
    set_ = compiled.bytes;
    ASSERT_TRUE(publisher_.PublishHostSet(set_));
  }
  void TearDown() override {
    publisher_.Close();
    fs::remove_all(folder_);
  }

  std::string Path(const char* name) const { return folder_ + "/" + name; }
  // Replaces the file `name` with `bytes`, given `mode`.
  void Rewrite(const char* name, const std::vector<std::uint8_t>& bytes, mode_t mode) {
    fs::remove(Path(name));
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
  }

  // Whether each of the three maps now for `owner`, with errno untouched.
  struct Taken {
    bool control, image, set;
  };
  Taken Map(const char* suffix = "", uid_t owner = geteuid()) {
    Taken taken{};
    errno = 4321;
    const ControlBlock* control =
        MapControlBlock((Path(kControlFileName) + suffix).c_str(), owner);
    EXPECT_EQ(errno, 4321);
    taken.control = control != nullptr;
    if (control != nullptr) {
      EXPECT_EQ(control->generation.load(), 1u);
    }
    UnmapControlBlock(control);
    Published<ImageView> image;
    taken.image = image.Map((Path(kImageFileName) + suffix).c_str(), owner);
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(image.Data() != nullptr, taken.image);
    if (taken.image) {
      EXPECT_EQ(image.View().Generation(), 1u);
    }
    Published<HostSetView> set;
    taken.set = set.Map((Path(kHostSetFileName) + suffix).c_str(), owner);
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(set.Data() != nullptr, taken.set);
    if (taken.set) {
      EXPECT_TRUE(set.View().VerifyAll());
    }
    return taken;
  }

  std::string folder_;
  Publisher publisher_;
  std::vector<std::uint8_t> image_, set_;
};

TEST_F(PublishedFiles, TheEnginesFilesAreTakenAndOthersRefused) {
  Taken sound = Map();
  EXPECT_TRUE(sound.control && sound.image && sound.set);

  const char* names[] = {kControlFileName, kImageFileName, kHostSetFileName};
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> spoil;
  } cases[] = {
      {"writable by its group", [](const std::string& path) { chmod(path.c_str(), 0464); }},
      {"writable by others", [](const std::string& path) { chmod(path.c_str(), 0446); }},
      {"a link to the file",
       [](const std::string& path) {
         fs::rename(path, path + ".real");
         fs::create_symlink(path + ".real", path);
       }},
      {"a folder", [](const std::string& path) {
         fs::rename(path, path + ".real");
         fs::create_directory(path);
       }},
      {"missing", [](const std::string& path) { fs::rename(path, path + ".real"); }},
      {"empty", [](const std::string& path) {
         fs::rename(path, path + ".real");
         std::ofstream{path};
       }},
  };
  for (const Case& c : cases) {
    for (int spoilt = 0; spoilt < 3; ++spoilt) {
      SCOPED_TRACE(std::string(names[spoilt]) + " " + c.what);
      const std::string path = Path(names[spoilt]);
      const fs::perms mode = fs::status(path).permissions();
      c.spoil(path);
      Taken taken = Map();
      EXPECT_EQ(taken.control, spoilt != 0);
      EXPECT_EQ(taken.image, spoilt != 1);
      EXPECT_EQ(taken.set, spoilt != 2);
      // Put back as the publisher left it.
      if (fs::exists(fs::symlink_status(path + ".real"))) {
        fs::remove_all(path);
        fs::rename(path + ".real", path);
      }
      fs::permissions(path, mode);
    }
  }
  Taken again = Map();
  EXPECT_TRUE(again.control && again.image && again.set);
}

TEST_F(PublishedFiles, AnotherUsersFilesAreRefused) {
  Taken taken = Map("", geteuid() + 1);
  EXPECT_FALSE(taken.control || taken.image || taken.set);
}

TEST_F(PublishedFiles, FilesThatDoNotCheckOutAreRefusedWhole) {
  std::vector<std::uint8_t> foreign(kControlFileSize, 0);
  Rewrite(kControlFileName, foreign, 0644);  // no magic
  std::vector<std::uint8_t> shortImage(image_.begin(), image_.end() - 8);
  Rewrite(kImageFileName, shortImage, 0444);
  std::vector<std::uint8_t> damagedSet = set_;
  damagedSet[40] ^= 1;  // in the header, under its checksum
  Rewrite(kHostSetFileName, damagedSet, 0444);
  Taken taken = Map();
  EXPECT_FALSE(taken.control || taken.image || taken.set);
  // A control block too short to hold the block.
  Rewrite(kControlFileName, std::vector<std::uint8_t>(64, 0), 0644);
  EXPECT_FALSE(Map().control);
}

}  // namespace
}  // namespace lumarkin::filter
