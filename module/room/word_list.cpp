// The word list (room/word_list.h): the letters-only form of a word and of
// a line, and the automata that look for the words.
#include "room/word_list.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

// --- Hangul in CP949 ---

constexpr char32_t kFirstSyllable = 0xAC00;
constexpr int kSyllables = 11172;
constexpr char32_t kFirstJamo = 0x3131;  // compatibility jamo: 30 consonants, then 21 vowels
constexpr int kConsonants = 30;
constexpr int kVowels = 21;

// Bit n: syllable U+AC00+n is one of the 2,350 of KS X 1001, which CP949
// holds in rows 0xB0-0xC8 in syllable order; the other 8,822 fill its
// extension, 0x8141-0xC652, in syllable order too.
constexpr uint64_t kStandardSyllables[] = {
    0x1303B0113EFF0793, 0x0593000011102801, 0x3B019703B0111E7B, 0x306B959300A01112, 0x113032011102B051,
    0xB879300A011102B0, 0x0080001030011306, 0x93000011100B0113, 0x0593000000102B03, 0x3B011323B051746B,
    0x7000000000001030, 0x111029001303B011, 0xB015300000012180, 0x020000303001030E, 0x1300000010230111,
    0x0113030010106B81, 0x0000010030111013, 0x3000000022B85530, 0x113AFB079702B011, 0x00000021011303B0,
    0x03B011383B0D1B00, 0x1300000111330113, 0x00000100111C2B05, 0x2A011300B0111000, 0x1010000102B01930,
    0x1030030111000000, 0x0011146B07130230, 0x8FB8F9742B051300, 0x00000000103B0113, 0x01134AB0D9700000,
    0x000011030011103B, 0x100001112AB15930, 0x00100B0111010000, 0x0000102B01130000, 0x02A0111020000101,
    0x0102B05930210111, 0x011307B019300000, 0x00000003B011383B, 0x383B0D1300000000, 0x000010000103B011,
    0x0010102001130000, 0x0000011000000100, 0x0002181130000000, 0x0111000000100000, 0x0B01930000000023,
    0x302B011100301110, 0x01303B0113C7B011, 0xB011300000000280, 0x03B011302B011383, 0x1102B011300A0011,
    0x0111010000002000, 0x2B011302A011102B, 0x3000000101000010, 0x11302B0113029011, 0xB0113000000066B0,
    0x07B0113A6B07D302, 0x1300000000200103, 0x011303B011386B05, 0x2B051B00000010B8, 0x1000000003000110,
    0x79700A011102A011, 0x0000100A0111A2B0, 0x0090111000011100, 0x9300000000090111, 0x011322B0F9F2BB05,
    0x000000002001323B, 0x303B019306B05930, 0x117000001123A011, 0x00001010001102B0, 0x0000011003011301,
    0x01010010162B0793, 0x0111020011300000, 0x00000000B0113029, 0x383B05130EB05130, 0x000001000303B011,
    0x0000103901930000, 0x000000003B000302, 0x0000000000230113, 0x0001000000100000, 0x0000000290113020,
    0x1000000000000000, 0x0000030111020000, 0xB079B02B01130000, 0x02B011303B011323, 0x1343B0D9F0210111,
    0x011103B011303B01, 0x20011322B0517020, 0x300B011101901110, 0x0016AB019302B011, 0xB011302101130100,
    0x02B0313029010302, 0x1B42B81930000000, 0x0000033011383301, 0x3305130000000020, 0x0000000000001110,
    0x0130230593000001, 0x3011101000010100, 0x0230113000000100, 0x1100000010100001, 0x8513020000000000,
    0x2B01130010111003, 0x303B011363B87730, 0x7B30020111A2B091, 0xF0D1702B011357F0, 0x0AB971301B0111E3,
    0x13029001303B0113, 0x071302B011302B01, 0x230113033011302B, 0x30AB011302B01130, 0x7130090111FEB411,
    0xB011307B05D347B8, 0x0000111021015303, 0x1102B011306B0513, 0x0513000000103301, 0x30000102A01038EB,
    0x3020001302B01110, 0x001010000102B071, 0x1011100B01130000, 0x000000002B011300, 0x1303B095366B0593,
    0x0000020001103B01, 0x20000103B0113000, 0x3000000001000010, 0x00101001030AB011, 0x0000000301110100,
    0x0300001023011302, 0x0100000010000000, 0x0000029000100000, 0x7B01538630113000, 0x0021015103B01130,
    0x11303B0113000000, 0x00011010001102B0, 0x020011102B011302, 0x0102B01110000000, 0x000102B011300100,
    0x2B01110000011010, 0x002B011302101110, 0x11302B0393000000, 0x0000303B011302B0, 0x03B0193000000002,
    0x0103B011102B0113, 0x011302B011300000, 0x0001010200001021, 0x102B011300000010, 0x1130200001020011,
    0x30113001011102B0, 0x02B0113000000002, 0x0103B011303B0313, 0x0513000000002000, 0x10001102B011303B,
    0x142B011300000110, 0x0110000001000001, 0xB011300000010280, 0x0000001010000102, 0x9302101110230113,
    0x0113003011100B05, 0x3B011323B051702B, 0x3000000000000030, 0x11102B011303B011, 0xB011300A01010330,
    0x0000000020000102, 0x9300A01110000011, 0x0000020000102B05, 0x2901110090111000, 0x3000000000B01110,
    0x11302B211302B011, 0x00000020000103B0, 0x02B011302B051300, 0x13002011103B0113, 0x0013028011322B21,
    0x0A011102A0113028, 0x3021011102921130, 0x11302B0113020011, 0x3011122B03D30290, 0x000000002B011302};
static_assert(std::size(kStandardSyllables) * 64 >= kSyllables);

struct SyllableTables {
  std::array<uint16_t, 2350> standard{};   // by (lead - 0xB0) * 94 + (trail - 0xA1)
  std::array<uint16_t, 8822> extension{};  // by the place in the extension
};

constexpr SyllableTables MakeSyllableTables() {
  SyllableTables tables;
  size_t standard = 0;
  size_t extension = 0;
  for (int s = 0; s < kSyllables; ++s) {
    if ((kStandardSyllables[s / 64] >> (s % 64) & 1) != 0) {
      tables.standard[standard++] = static_cast<uint16_t>(s);
    } else {
      tables.extension[extension++] = static_cast<uint16_t>(s);
    }
  }
  return tables;
}
constexpr SyllableTables kSyllableTables = MakeSyllableTables();

// The place of an extension trail among a lead's: 0x41-0x5A, 0x61-0x7A,
// then 0x81-0xFE (leads below 0xA1) or 0x81-0xA0 (the others); -1 for none.
constexpr int ExtensionTrail(unsigned lead, unsigned trail) {
  if (trail >= 0x41 && trail <= 0x5A) return static_cast<int>(trail - 0x41);
  if (trail >= 0x61 && trail <= 0x7A) return static_cast<int>(trail - 0x61 + 26);
  if (trail >= 0x81 && trail <= (lead < 0xA1 ? 0xFEu : 0xA0u)) return static_cast<int>(trail - 0x81 + 52);
  return -1;
}

// The character of a two-byte CP949 code, as far as the word list reads
// any: Hangul syllables and jamo, full-width Latin letters; 0 for the rest.
constexpr char32_t Cp949Character(unsigned lead, unsigned trail) {
  if (lead == 0xA4 && trail >= 0xA1 && trail < 0xA1 + kConsonants + kVowels) return kFirstJamo + (trail - 0xA1);
  if (lead == 0xA3 && ((trail >= 0xC1 && trail <= 0xDA) || (trail >= 0xE1 && trail <= 0xFA))) {
    return 0xFF21 + (trail - 0xC1);
  }
  if (lead >= 0xB0 && lead <= 0xC8 && trail >= 0xA1 && trail <= 0xFE) {
    const size_t place = (lead - 0xB0) * 94 + (trail - 0xA1);
    return place < kSyllableTables.standard.size() ? kFirstSyllable + kSyllableTables.standard[place] : 0;
  }
  if (lead >= 0x81 && lead <= 0xC6) {
    const int inLead = ExtensionTrail(lead, trail);
    if (inLead < 0) return 0;
    const size_t place = lead < 0xA1 ? (lead - 0x81) * 178 + inLead : 32 * 178 + (lead - 0xA1) * 84 + inLead;
    return place < kSyllableTables.extension.size() ? kFirstSyllable + kSyllableTables.extension[place] : 0;
  }
  return 0;
}

// --- Jamo, and putting them together ---

// Compatibility jamo by their place from U+3131: consonants 0-29 (ㄱ ㄲ ㄳ
// ㄴ ... ㅎ), vowels 30-50 (ㅏ ... ㅣ, in the order of the syllables' medials).
constexpr int8_t kInitialJamo[19] = {0, 1, 3, 6, 7, 8, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
constexpr int8_t kFinalJamo[28] = {-1, 0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13,
                                   14, 15, 16, 17, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29};

struct JamoIndex {
  std::array<int8_t, kConsonants> initial{};  // the initial of a consonant; -1: none
  std::array<int8_t, kConsonants> final{};    // the final of a consonant; 0: none
};
constexpr JamoIndex MakeJamoIndex() {
  JamoIndex index;
  index.initial.fill(-1);
  for (int i = 0; i < 19; ++i) index.initial[kInitialJamo[i]] = static_cast<int8_t>(i);
  for (int t = 1; t < 28; ++t) index.final[kFinalJamo[t]] = static_cast<int8_t>(t);
  return index;
}
constexpr JamoIndex kJamoIndex = MakeJamoIndex();

// Two consonants that are one final (ㄹ ㄱ: ㄺ), and two vowels that are one
// medial (ㅗ ㅏ: ㅘ), by their jamo places.
struct Pair {
  int8_t first, second, both;
};
constexpr Pair kFinalPairs[] = {{0, 20, 2},  {3, 23, 4},  {3, 29, 5},  {8, 0, 9},   {8, 16, 10}, {8, 17, 11},
                                {8, 20, 12}, {8, 27, 13}, {8, 28, 14}, {8, 29, 15}, {17, 20, 19}};
constexpr Pair kVowelPairs[] = {{8, 0, 9},   {8, 1, 10},   {8, 20, 11}, {13, 4, 14},
                                {13, 5, 15}, {13, 20, 16}, {18, 20, 19}};

int8_t Both(const Pair* pairs, size_t count, int first, int second) {
  for (size_t i = 0; i < count; ++i) {
    if (pairs[i].first == first && pairs[i].second == second) return pairs[i].both;
  }
  return -1;
}
const Pair* Parts(const Pair* pairs, size_t count, int both) {
  for (size_t i = 0; i < count; ++i) {
    if (pairs[i].both == both) return &pairs[i];
  }
  return nullptr;
}

// The letters of a text, handed to a sink as they come: the Hangul ones
// (sink.Hangul: syllables as U+AC00..., lone jamo as U+3131...) and the
// Latin ones (sink.Latin: 'a'-'z'). Jamo go through an input method's
// composition: a consonant after a vowel is the syllable's final until a
// vowel follows it and takes it as its initial. A whole syllable ends the
// one being put together (a vowel would have to come first to change it),
// so a line of whole syllables is read without taking them apart.
template <class Sink>
class Letters {
 public:
  explicit Letters(Sink& sink) : sink_(sink) {}

  void Add(char32_t c) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c >= 0xFF21 && c <= 0xFF3A) c = 'a' + (c - 0xFF21);
    if (c >= 0xFF41 && c <= 0xFF5A) c = 'a' + (c - 0xFF41);
    if (c >= 'a' && c <= 'z') {
      sink_.Latin(static_cast<uint16_t>(c));
    } else if (c >= kFirstSyllable && c < kFirstSyllable + kSyllables) {
      End();
      whole_ = static_cast<uint16_t>(c);
    } else if (c >= kFirstJamo && c < kFirstJamo + kConsonants + kVowels) {
      Open();
      const int jamo = static_cast<int>(c - kFirstJamo);
      if (jamo < kConsonants) {
        Consonant(jamo);
      } else {
        Vowel(jamo - kConsonants);
      }
    }
  }

  // A whole syllable (U+AC00...), the common letter of a line.
  void AddSyllable(uint16_t syllable) {
    End();
    whole_ = syllable;
  }

  // The syllable being put together, out.
  void End() {
    if (whole_ != 0) {
      sink_.Hangul(whole_);
      whole_ = 0;
      return;
    }
    EndJamo();
  }

 private:
  void EndJamo() {
    if (initial_ >= 0 && vowel_ >= 0) {
      const int t = final_ < 0 ? 0 : kJamoIndex.final[final_];
      sink_.Hangul(static_cast<uint16_t>(kFirstSyllable + (kJamoIndex.initial[initial_] * 21 + vowel_) * 28 + t));
    } else if (initial_ >= 0) {
      sink_.Hangul(LoneJamo(initial_));
    } else if (vowel_ >= 0) {
      sink_.Hangul(LoneJamo(kConsonants + vowel_));
    }
    initial_ = vowel_ = final_ = -1;
  }

  Sink& sink_;
  // initial_ and final_ are consonant places, vowel_ a vowel's (0-20); -1
  // for none.
  int initial_ = -1;
  int vowel_ = -1;
  int final_ = -1;
  // A whole syllable, taken apart only if a jamo comes next; 0 for none.
  uint16_t whole_ = 0;

  void Open() {
    if (whole_ == 0) return;
    const int s = whole_ - static_cast<int>(kFirstSyllable);
    initial_ = kInitialJamo[s / 588];
    vowel_ = s % 588 / 28;
    final_ = kFinalJamo[s % 28];
    whole_ = 0;
  }

  static uint16_t LoneJamo(int jamo) { return static_cast<uint16_t>(kFirstJamo + jamo); }

  void Begin(int consonant) {
    if (kJamoIndex.initial[consonant] >= 0) {
      initial_ = consonant;
    } else {
      sink_.Hangul(LoneJamo(consonant));  // ㄳ and the like begin nothing
    }
  }

  void Consonant(int c) {
    if (initial_ >= 0 && vowel_ >= 0) {
      if (final_ < 0 && kJamoIndex.final[c] != 0) {
        final_ = c;
        return;
      }
      if (final_ >= 0) {
        const int both = Both(kFinalPairs, std::size(kFinalPairs), final_, c);
        if (both >= 0) {
          final_ = both;
          return;
        }
      }
    }
    End();
    Begin(c);
  }

  void Vowel(int v) {
    if (vowel_ >= 0 && final_ < 0) {
      const int both = Both(kVowelPairs, std::size(kVowelPairs), vowel_, v);
      if (both >= 0) {
        vowel_ = both;
        return;
      }
    }
    if (initial_ >= 0 && vowel_ < 0) {
      vowel_ = v;
      return;
    }
    if (final_ >= 0) {
      // The final goes to the new syllable; of two, the second.
      int moved = final_;
      if (const Pair* parts = Parts(kFinalPairs, std::size(kFinalPairs), final_)) {
        final_ = parts->first;
        moved = parts->second;
      } else {
        final_ = -1;
      }
      End();
      initial_ = moved;
      vowel_ = v;
      return;
    }
    End();
    vowel_ = v;
  }
};

// A word's letters, kept.
struct Collected {
  std::vector<uint16_t> hangul;
  std::vector<uint16_t> latin;
  void Hangul(uint16_t letter) { hangul.push_back(letter); }
  void Latin(uint16_t letter) { latin.push_back(letter); }
};

// A numeric character reference at text[at] ("&#49884;", "&#xAC00;"): the
// character, and at moved past it; 0 and at unchanged for none.
char32_t Reference(std::string_view text, size_t& at) {
  size_t i = at + 1;
  if (i >= text.size() || text[i] != '#') return 0;
  ++i;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  char32_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && digits < 8; ++i, ++digits) {
    const char d = text[i];
    int digit = -1;
    if (d >= '0' && d <= '9') digit = d - '0';
    if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
    if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  if (digits == 0) return 0;
  at = i < text.size() && text[i] == ';' ? i + 1 : i;
  return value;
}

// Hands the letters of a CP949 line to letters, then ends it.
template <class Sink>
void ReadLine(std::string_view line, Letters<Sink>& letters) {
  for (size_t at = 0; at < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[at]);
    if (c < 0x80) {
      if (c == '<') {
        // A tag of a trusted user's markup shows nothing.
        const size_t end = line.find('>', at);
        at = end == std::string_view::npos ? line.size() : end + 1;
      } else if (c == '&') {
        size_t next = at;
        const char32_t referenced = Reference(line, next);
        letters.Add(referenced);
        at = next > at ? next : at + 1;
      } else {
        letters.Add(c);
        ++at;
      }
    } else if (at + 1 < line.size()) {
      const unsigned trail = static_cast<unsigned char>(line[at + 1]);
      const size_t place = (c - 0xB0u) * 94 + (trail - 0xA1u);
      if (c >= 0xB0 && trail >= 0xA1 && trail <= 0xFE && place < kSyllableTables.standard.size()) {
        // The syllables of KS X 1001, most of any line.
        letters.AddSyllable(static_cast<uint16_t>(kFirstSyllable + kSyllableTables.standard[place]));
      } else {
        letters.Add(Cp949Character(c, trail));
      }
      at += 2;
    } else {
      ++at;
    }
  }
  letters.End();
}

// The characters of a UTF-8 word; false when it is not UTF-8.
bool ReadWord(std::string_view word, Letters<Collected>& letters) {
  for (size_t at = 0; at < word.size();) {
    const unsigned char c = static_cast<unsigned char>(word[at]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > word.size()) return false;
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(word[at + i]);
      if ((next >> 6) != 0x2) return false;
      value = value << 6 | (next & 0x3F);
    }
    letters.Add(value);
    at += length;
  }
  letters.End();
  return true;
}

}  // namespace

WordList::WordList(std::string_view utf8) {
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  std::vector<std::vector<uint16_t>> hangul;
  std::vector<std::vector<uint16_t>> latin;
  while (!utf8.empty() && words_ < kMostWords) {
    const size_t end = utf8.find('\n');
    std::string_view word = utf8.substr(0, end);
    utf8 = end == std::string_view::npos ? std::string_view() : utf8.substr(end + 1);
    if (word.ends_with('\r')) word.remove_suffix(1);
    if (word.starts_with('#')) continue;
    Collected collected;
    Letters<Collected> letters(collected);
    if (!ReadWord(word, letters)) continue;
    // Letters of one script only.
    if (collected.hangul.empty() == collected.latin.empty()) continue;
    if (collected.hangul.empty()) {
      latin.push_back(std::move(collected.latin));
    } else {
      hangul.push_back(std::move(collected.hangul));
    }
    ++words_;
  }
  hangul_.Build(hangul);
  latin_.Build(latin);
}

namespace {

// Each script's letters walk its automaton as they come; once a word is
// found the rest is only read.
struct Search {
  const WordList::Automaton& hangul;
  const WordList::Automaton& latin;
  uint32_t hangulNode = 0;
  uint32_t latinNode = 0;
  bool found = false;
  void Hangul(uint16_t letter) { Walk(hangul, hangulNode, letter); }
  void Latin(uint16_t letter) { Walk(latin, latinNode, letter); }
  void Walk(const WordList::Automaton& words, uint32_t& node, uint16_t letter) {
    // At the root a letter no word begins with changes nothing.
    if (found || (node == 0 && !words.Begins(letter))) return;
    found = words.Step(node, letter);
  }
};

constexpr uint32_t kNoNode = UINT32_MAX;

uint32_t EdgeHash(uint32_t node, uint16_t letter) { return (node * 0x9E3779B1u) ^ (letter * 0x85EBCA6Bu); }

}  // namespace

void WordList::Automaton::Build(const std::vector<std::vector<uint16_t>>& words) {
  // The trie, its edges by letter; then failures breadth first.
  std::vector<std::map<uint16_t, uint32_t>> trie(1);
  std::vector<bool> ends(1, false);
  size_t edgeCount = 0;
  for (const std::vector<uint16_t>& word : words) {
    uint32_t node = 0;
    for (uint16_t letter : word) {
      auto [edge, added] = trie[node].try_emplace(letter, static_cast<uint32_t>(trie.size()));
      const uint32_t next = edge->second;
      if (added) {
        trie.emplace_back();
        ends.push_back(false);
        ++edgeCount;
      }
      node = next;
    }
    ends[node] = true;
  }
  // The edges in an open-addressed table at most half full.
  size_t slots = 16;
  while (slots < 2 * edgeCount) slots *= 2;
  edges.assign(slots, Edge{kNoNode, 0, 0});
  mask = static_cast<uint32_t>(slots - 1);
  for (size_t node = 0; node < trie.size(); ++node) {
    for (const auto& [letter, next] : trie[node]) {
      uint32_t slot = EdgeHash(static_cast<uint32_t>(node), letter) & mask;
      while (edges[slot].node != kNoNode) slot = (slot + 1) & mask;
      edges[slot] = {static_cast<uint32_t>(node), letter, next};
    }
  }
  firstLetters.assign(65536 / 64, 0);
  for (const auto& [letter, next] : trie[0]) firstLetters[letter / 64] |= uint64_t{1} << (letter % 64);
  nodes.assign(trie.size(), Node{});
  for (size_t node = 0; node < trie.size(); ++node) nodes[node].ends = ends[node];
  std::vector<uint32_t> queue;
  queue.reserve(nodes.size());
  queue.push_back(0);
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t node = queue[head];
    for (const auto& [letter, next] : trie[node]) {
      uint32_t fail = 0;
      if (node != 0) {
        fail = nodes[node].fail;
        uint32_t target;
        while ((target = Next(fail, letter)) == kNoNode && fail != 0) fail = nodes[fail].fail;
        fail = target == kNoNode ? 0 : target;
      }
      nodes[next].fail = fail;
      nodes[next].ends = nodes[next].ends || nodes[fail].ends;
      queue.push_back(next);
    }
  }
}

uint32_t WordList::Automaton::Next(uint32_t node, uint16_t letter) const {
  for (uint32_t slot = EdgeHash(node, letter) & mask;; slot = (slot + 1) & mask) {
    const Edge& edge = edges[slot];
    if (edge.node == node && edge.letter == letter) return edge.next;
    if (edge.node == kNoNode) return kNoNode;
  }
}

bool WordList::Automaton::Step(uint32_t& node, uint16_t letter) const {
  if (nodes.size() <= 1) return false;
  for (;;) {
    if (node == 0 && !Begins(letter)) return false;
    const uint32_t next = Next(node, letter);
    if (next != kNoNode) {
      node = next;
      break;
    }
    if (node == 0) break;
    node = nodes[node].fail;
  }
  return nodes[node].ends;
}

bool WordList::FindsIn(std::string_view cp949) const {
  Search search{hangul_, latin_};
  Letters<Search> letters(search);
  ReadLine(cp949, letters);
  return search.found;
}

}  // namespace vesk
