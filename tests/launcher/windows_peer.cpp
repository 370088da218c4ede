// A program that takes every window slot of its Windows directory: it creates
// windows until CreateWindow refuses one, writes how many it got to the file
// in argv[1] (whole, by a rename) and waits until it is ended. No other
// program of that directory can then create a window.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/user.h"

namespace {

LRESULT WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  WNDCLASS windowClass{};
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.lpszClassName = "WINDOWSPEER";
  if (RegisterClass(&windowClass) == 0) return 3;

  int created = 0;
  while (CreateWindow("WINDOWSPEER", "peer", 0, 0, 0, 10, 10, 0, 0, 0, nullptr) != 0) ++created;

  std::string ready = argv[1];
  std::string partial = ready + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return 4;
  std::fprintf(file, "%d\n", created);
  if (std::fclose(file) != 0 || std::rename(partial.c_str(), ready.c_str()) != 0) return 4;
  for (;;) pause();
}
