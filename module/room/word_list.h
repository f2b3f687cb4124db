// The word list: words the operator's room refuses (words.txt beside the
// settings file, UTF-8, one word a line, at most kMostWords), read once at
// load, before the room serves, and never changed after.
//
// A word and a line are compared in one form, letters only: the Hangul of
// each, its syllables taken apart into jamo and put together again as a
// keyboard's input method would, so a syllable typed as its jamo (ㅂㅏㅂ) is
// the syllable (밥); and apart from it, the Latin letters in lower case,
// full-width ones as plain. Everything else (spaces, digits, punctuation,
// the CP949 symbols, Hanja) is left out, so a word with any of it between
// its letters is still the word. A Hangul word is looked for among a line's
// Hangul letters, a Latin word among its Latin ones; an entry that mixes
// both, or has no letters, is left out. Numeric character references
// (&#49884;) count as the characters they stand for, and markup tags (which
// only trusted users keep) as nothing.
//
// All words are found in one pass over the line (Aho-Corasick), so a line
// costs the same with a thousand words as with one.
#ifndef VESK_ROOM_WORD_LIST_H
#define VESK_ROOM_WORD_LIST_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk {

// Beside the settings file.
inline constexpr char kWordsFile[] = "words.txt";

class WordList {
 public:
  static constexpr size_t kMostWords = 1000;

  WordList() = default;
  // The list of a file's text: a line a word, "#" starting a comment line,
  // blank lines and a leading byte order mark skipped; lines past the
  // kMostWords-th word and words that are not UTF-8 are left out.
  explicit WordList(std::string_view utf8);

  // True when the CP949 line holds a word of the list.
  bool Finds(std::string_view cp949) const { return words_ != 0 && FindsIn(cp949); }
  bool empty() const { return words_ == 0; }
  // The entries in use.
  size_t size() const { return words_; }

  // The words of one script: node 0 is the root, and each edge is found by
  // a hash of its node and letter.
  struct Automaton {
    struct Node {
      uint32_t fail = 0;
      bool ends = false;  // a word ends here, or at a node its failures reach
    };
    struct Edge {
      uint32_t node;  // UINT32_MAX: an empty slot
      uint16_t letter;
      uint32_t next;
    };
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    uint32_t mask = 0;
    // Bit l: a word begins with letter l. Most letters of a line begin
    // none, and the root need not look them up.
    std::vector<uint64_t> firstLetters;

    bool Begins(uint16_t letter) const {
      return !firstLetters.empty() && (firstLetters[letter / 64] >> (letter % 64) & 1) != 0;
    }

    void Build(const std::vector<std::vector<uint16_t>>& words);
    // The node after letter, or UINT32_MAX.
    uint32_t Next(uint32_t node, uint16_t letter) const;
    // Moves node on by letter; true when a word ends there.
    bool Step(uint32_t& node, uint16_t letter) const;
  };

 private:
  bool FindsIn(std::string_view cp949) const;

  size_t words_ = 0;
  Automaton hangul_;
  Automaton latin_;
};

}  // namespace vesk

#endif  // VESK_ROOM_WORD_LIST_H
