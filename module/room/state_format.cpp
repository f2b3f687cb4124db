#include "room/state_format.h"

#include <cstring>

#include "host/extension.h"

namespace vesk {
namespace {

void PutU32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void PutU64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
uint32_t GetU32(const char* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return value;
}
uint64_t GetU64(const char* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return value;
}

}  // namespace

uint64_t StateChecksum(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void StateWriter::U32(uint32_t value) {
  char bytes[4];
  PutU32(bytes, value);
  bytes_.append(bytes, sizeof bytes);
}

void StateWriter::U64(uint64_t value) {
  char bytes[8];
  PutU64(bytes, value);
  bytes_.append(bytes, sizeof bytes);
}

void StateWriter::Text(std::string_view text) {
  U32(static_cast<uint32_t>(text.size()));
  bytes_.append(text);
}

size_t StateWriter::BeginSection(uint32_t tag) {
  U32(tag);
  const size_t at = bytes_.size();
  U32(0);
  return at;
}

void StateWriter::EndSection(size_t at) { PutU32(bytes_.data() + at, static_cast<uint32_t>(bytes_.size() - at - 4)); }

std::string StateWriter::Seal(uint32_t version) && {
  char* header = bytes_.data();
  std::memcpy(header, kStateMagic.data(), kStateMagic.size());
  const std::string_view body = std::string_view(bytes_).substr(kStateHeaderSize);
  PutU32(header + 8, version);
  PutU32(header + 12, static_cast<uint32_t>(body.size()));
  PutU64(header + 16, StateChecksum(body));
  return std::move(bytes_);
}

StateReader StateReader::Open(std::string_view bytes, uint32_t oldest, uint32_t newest, uint32_t& version) {
  StateReader reader({});
  version = 0;
  if (bytes.size() > VESK_STATE_MOST) {
    reader.Fail("too large (" + std::to_string(bytes.size()) + " bytes)");
  } else if (bytes.size() < kStateHeaderSize || !bytes.starts_with(kStateMagic)) {
    reader.Fail(bytes.size() < kStateHeaderSize && kStateMagic.starts_with(bytes.substr(0, kStateMagic.size()))
                    ? "cut short"
                    : "not a saved room");
  } else if (version = GetU32(bytes.data() + 8); version > newest) {
    reader.Fail("format version " + std::to_string(version) + " is newer than this module reads (" +
                std::to_string(newest) + ")");
  } else if (version < oldest) {
    reader.Fail("format version " + std::to_string(version) + " is older than this module reads (" +
                std::to_string(oldest) + ")");
  } else if (const uint32_t length = GetU32(bytes.data() + 12); length != bytes.size() - kStateHeaderSize) {
    reader.Fail(length > bytes.size() - kStateHeaderSize ? "cut short" : "corrupt: bytes after its end");
  } else if (reader.rest_ = bytes.substr(kStateHeaderSize); StateChecksum(reader.rest_) != GetU64(bytes.data() + 16)) {
    reader.Fail("corrupt: the checksum does not match");
  }
  return reader;
}

const char* StateReader::Take(size_t n) {
  if (failed()) return nullptr;
  if (rest_.size() < n) {
    Fail("cut short");
    return nullptr;
  }
  const char* at = rest_.data();
  rest_.remove_prefix(n);
  return at;
}

uint8_t StateReader::U8() {
  const char* at = Take(1);
  return at != nullptr ? static_cast<uint8_t>(*at) : 0;
}

bool StateReader::Bool() {
  const uint8_t value = U8();
  if (value > 1) Fail("corrupt: a flag is " + std::to_string(value));
  return value == 1;
}

uint32_t StateReader::U32() {
  const char* at = Take(4);
  return at != nullptr ? GetU32(at) : 0;
}

uint64_t StateReader::U64() {
  const char* at = Take(8);
  return at != nullptr ? GetU64(at) : 0;
}

std::string StateReader::Text(uint32_t most) {
  const uint32_t length = U32();
  if (length > most) {
    Fail("corrupt: a text of " + std::to_string(length) + " bytes");
    return {};
  }
  const char* at = Take(length);
  return at != nullptr ? std::string(at, length) : std::string();
}

uint32_t StateReader::Count(uint32_t most) {
  const uint32_t count = U32();
  if (count > most) {
    Fail("corrupt: " + std::to_string(count) + " records where " + std::to_string(most) + " fit");
    return 0;
  }
  return count;
}

StateReader StateReader::Section(uint32_t tag) {
  const uint32_t found = U32();
  const uint32_t length = U32();
  StateReader section({});
  if (failed()) return section;
  if (found != tag) {
    Fail("corrupt: section " + std::to_string(found) + " where " + std::to_string(tag) + " belongs");
    return section;
  }
  if (const char* at = Take(length); at != nullptr) section.rest_ = std::string_view(at, length);
  return section;
}

void StateReader::Close(StateReader& section) {
  if (failed()) return;
  if (section.failed()) {
    reason_ = section.reason_;
  } else if (!section.atEnd()) {
    Fail("corrupt: a section holds more than its fields");
  }
}

void StateReader::Fail(std::string reason) {
  if (!failed()) reason_ = std::move(reason);
}

}  // namespace vesk
