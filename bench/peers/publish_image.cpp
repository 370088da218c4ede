// The peer benchmark's stand-in for the engine: publishes a filter image
// whose phrase list is the lines of a file (level 1, censor), so that
// gateway.exe started on the same runtime folder masks them, and keeps the
// image in force until its standard input closes.
//
//   peer_bench_publish RUNTIME_DIR PHRASES_FILE
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RUNTIME_DIR PHRASES_FILE\n", argv[0]);
    return 2;
  }
  OptionsRecord record{};
  ScanList phrases{};
  ScanList domains{};
  ScanList groups{};
  record.EnableSystem = record.EnablePhraseScanning = record.EnableDomainScanning = 1;
  record.Levels[0].Censor = 1;
  std::ifstream file(argv[2]);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (phrases.Count == 63) {
      std::fprintf(stderr, "more than 63 phrases: the rest are left out\n");
      break;
    }
    ScanElement& element = phrases.Elements[phrases.Count++];
    element.Level = 1;
    std::strncpy(element.Text, line.c_str(), sizeof element.Text - 1);
  }
  lumarkin::filter::Publisher publisher;
  if (!publisher.Open(argv[1])) {
    std::fprintf(stderr, "cannot open the runtime folder %s\n", argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> image =
      lumarkin::filter::BuildImage(record, &phrases, &domains, &groups, publisher.NextGeneration())
          .bytes;
  if (!publisher.Publish(image)) {
    std::fprintf(stderr, "cannot publish\n");
    return 1;
  }
  std::printf("published %u phrases\n", static_cast<unsigned>(phrases.Count));
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  publisher.Close();
  return 0;
}
