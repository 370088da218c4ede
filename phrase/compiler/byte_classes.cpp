// Byte classes: the bytes that the patterns of a list tell apart, each class
// a column of the automaton's transition table.
#include <algorithm>
#include <iterator>

#include "phrase/compiler/parts.h"

namespace lumarkin::filter::compiler {

// Bytes that FoldCase maps to a byte some pattern names share that byte's class. The remaining
// word bytes share one class and the remaining non-word bytes another. Classes are numbered in
// order of the first byte met, so there are at most the named bytes plus two.
ByteClasses ClassesOf(const std::vector<const Candidate*>& patterns) {
  bool named[256] = {};
  for (const Candidate* candidate : patterns) {
    for (const Position& position : candidate->positions) {
      // Run positions name no byte; they accept every class listed in nonWord.
      if (!position.anyNonWord) named[position.byte] = true;
    }
  }
  ByteClasses classes;
  int classOfNamed[256];
  std::fill(std::begin(classOfNamed), std::end(classOfNamed), -1);
  int otherWord = -1;
  int otherNonWord = -1;
  auto newClass = [&](bool word) {
    classes.isWord.push_back(word);
    if (!word) classes.nonWord.push_back(classes.count);
    return static_cast<int>(classes.count++);
  };
  for (int byte = 0; byte < 256; ++byte) {
    const std::uint8_t folded = FoldCase(static_cast<std::uint8_t>(byte));
    const bool word = IsPhraseWordByte(static_cast<std::uint8_t>(byte));
    int id;
    if (named[folded]) {
      if (classOfNamed[folded] < 0) classOfNamed[folded] = newClass(word);
      id = classOfNamed[folded];
    } else if (word) {
      if (otherWord < 0) otherWord = newClass(true);
      id = otherWord;
    } else {
      if (otherNonWord < 0) otherNonWord = newClass(false);
      id = otherNonWord;
    }
    classes.of[byte] = static_cast<std::uint8_t>(id);
  }
  return classes;
}

}  // namespace lumarkin::filter::compiler
