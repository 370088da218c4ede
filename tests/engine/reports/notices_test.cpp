// The programs' notices to the engine (engine/reports/notices.h): each
// program named once, and once the table of names is full, the rest still
// said, counted in one summary line.
#include "engine/reports/notices.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/notice.h"

namespace lumarkin::filter {
namespace {

void SendNotice(const std::string& socketPath, const std::string& program) {
  Notice notice{};
  notice.magic = kNoticeMagic;
  notice.version = kNoticeVersion;
  notice.kind = kNoticeUnreadableTls;
  std::strncpy(notice.program, program.c_str(), sizeof notice.program - 1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(sendto(fd, &notice, sizeof notice, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
            static_cast<ssize_t>(sizeof notice));
  close(fd);
}

TEST(Notices, BeyondTheTableOfNamesTheRestAreCountedNotLost) {
  char pattern[] = "/tmp/lumarkin-notices-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  NoticeReceiver receiver;
  ASSERT_TRUE(receiver.Open(
      folder, [](uid_t) { return true; }, false));
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  // In batches that the socket's queue holds (net.unix.max_dgram_qlen is
  // 10 by default). The table fills in the batch of 1020 to 1029: 6 of it
  // are the first summary's, the 70 after it wait for the next one.
  const std::size_t sent = kNoticeNames + 76;
  for (std::size_t i = 0; i < sent; i += 10) {
    for (std::size_t j = i; j < i + 10 && j < sent; ++j) {
      SendNotice(folder + "/" + kNoticeSocketName, "prog" + std::to_string(j));
    }
    receiver.Drain(log, 1000);
  }
  // A name said already is not said again, whether or not the table is full.
  SendNotice(folder + "/" + kNoticeSocketName, "prog1");
  receiver.Drain(log, 1000);
  ASSERT_EQ(lines.size(), kNoticeNames + 1);
  EXPECT_EQ(lines[0].rfind("prog0 (pid ", 0), 0u) << lines[0];
  EXPECT_EQ(lines.back().rfind("6 more notice(s) ", 0), 0u) << lines.back();
  receiver.Close();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumarkin::filter
