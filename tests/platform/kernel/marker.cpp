// A tiny program for the WinExec and winstart tests. It writes
// "<its own file name>.marker" into its current directory, holding one line
// each: its own path, its current directory, whether it leads its own
// session, the values of LUMARKIN_TEST_MARK and WINDIR, each argument, and for an
// argument "--fd=N" whether descriptor N is open.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
  std::string path(self);
  std::string name = path.substr(path.rfind('/') + 1);

  std::string text = "exe=" + path + "\ncwd=" + cwd + "\n";
  text += getsid(0) == getpid() ? "session=own\n" : "session=inherited\n";
  const char* mark = std::getenv("LUMARKIN_TEST_MARK");
  text += "env=" + std::string(mark != nullptr ? mark : "") + "\n";
  const char* windir = std::getenv("WINDIR");
  text += "windir=" + std::string(windir != nullptr ? windir : "") + "\n";
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    text += "arg=" + argument + "\n";
    if (argument.rfind("--fd=", 0) == 0) {
      int fd = std::atoi(argument.c_str() + 5);
      text += "fd=" + std::string(fcntl(fd, F_GETFD) >= 0 ? "open" : "closed") + "\n";
    }
  }
  // Written whole, then renamed, so that a reader never sees half of it.
  std::string temporary = name + ".marker.part";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return 1;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return std::rename(temporary.c_str(), (name + ".marker").c_str()) == 0 ? 0 : 1;
}
