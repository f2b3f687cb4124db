// The byte format of a saved room (host/extension.h, VESK_SAVE_METHOD): a
// small versioned format of the room's own.
//
//   "VESKROOM"  8 bytes
//   u32         the format version
//   u32         the body's length
//   u64         FNV-1a of the body
//   body        sections, in the order the version fixes; each is a u32
//               tag, a u32 length and that many bytes of fields
//
// Integers are little-endian and of fixed width; a text is its u32 length
// and its bytes. The reader checks every length against what is left and
// against the field's own bound and stops at the first fault: input cut
// short, corrupt, oversized or of a version it does not read is refused as
// a whole, never read past.
#ifndef VESK_ROOM_STATE_FORMAT_H
#define VESK_ROOM_STATE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kStateMagic = "VESKROOM";
inline constexpr size_t kStateHeaderSize = 24;
// Far more than any field of the room holds; a longer text is corrupt.
inline constexpr uint32_t kStateTextMost = 1u << 20;

uint64_t StateChecksum(std::string_view bytes);

class StateWriter {
 public:
  StateWriter() : bytes_(kStateHeaderSize, '\0') {}

  void U8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void Bool(bool value) { U8(value ? 1 : 0); }
  void U32(uint32_t value);
  void U64(uint64_t value);
  void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
  void I64(int64_t value) { U64(static_cast<uint64_t>(value)); }
  void Text(std::string_view text);

  // A section: its fields follow, and EndSection(BeginSection(tag)) closes it.
  size_t BeginSection(uint32_t tag);
  void EndSection(size_t at);

  // The whole state in `version`: header and body.
  std::string Seal(uint32_t version) &&;

 private:
  std::string bytes_;
};

// Reads fields off a body or a section. The first fault stops it: every
// later read gives 0 or "", and failed() tells.
class StateReader {
 public:
  // The body of `bytes` once the header checks out: the magic, a version
  // from `oldest` to `newest` (answered in `version`), the length and the
  // checksum. A reader that has failed, with the reason, otherwise.
  static StateReader Open(std::string_view bytes, uint32_t oldest, uint32_t newest, uint32_t& version);

  uint8_t U8();
  bool Bool();
  uint32_t U32();
  uint64_t U64();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  std::string Text(uint32_t most = kStateTextMost);
  // A count of records that follow, refused above `most`.
  uint32_t Count(uint32_t most);

  // The next section, which must carry `tag`; Close checks that its fields
  // were read to the end and hands a fault back to this reader.
  StateReader Section(uint32_t tag);
  void Close(StateReader& section);

  // Marks the input corrupt: a value out of its range.
  void Fail(std::string reason);
  bool failed() const { return !reason_.empty(); }
  const std::string& reason() const { return reason_; }
  bool atEnd() const { return rest_.empty(); }

 private:
  explicit StateReader(std::string_view rest) : rest_(rest) {}
  // The next n bytes, or none (the reader failed) when fewer are left.
  const char* Take(size_t n);

  std::string_view rest_;
  std::string reason_;
};

}  // namespace vesk

#endif  // VESK_ROOM_STATE_FORMAT_H
