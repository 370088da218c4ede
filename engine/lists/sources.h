// Reading a subscribed list's content: the lines of a text file (a plain
// list, a hosts file, adblock rules), of a category tree's "<category>/domains"
// files in a folder, or of the same tree in a .tar.gz archive (as category
// lists are published for download). Each line goes through ReadListLine
// (lines.h); what could not be taken is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/lists/lines.h"

namespace lumarkin::filter::lists {

struct ListContent {
  enum class Kind {
    kTextFile,         // one file of lines
    kCategoryFolder,   // a folder with a "<category>/domains" file for each category
    kCategoryArchive,  // a .tar.gz (or .tar) of such a folder, at any depth
  };
  Kind kind = Kind::kTextFile;
  std::string path;
  std::vector<std::string> categories;  // for the category tree
};

struct ReadCounts {
  std::uint64_t lines = 0;
  std::uint64_t taken = 0;    // lines that gave names
  std::uint64_t refused = 0;  // lines that could not be taken
  std::string firstRefused;   // where and what the first was: "line 12: <line> (reason)"
  std::string problem;        // set when the content could not be read at all
};

// Reads the content, giving its names to `sink`. False, with counts.problem
// set, when it could not be read (a missing file, a category not in the
// tree, a damaged archive) or `cancel` was set.
bool ReadListContent(const ListContent& content, NameSink& sink, ReadCounts& counts,
                     const std::atomic<bool>* cancel = nullptr);

// The categories of a setting's text: words separated by commas or blanks.
std::vector<std::string> SplitCategories(const std::string& text);

}  // namespace lumarkin::filter::lists
