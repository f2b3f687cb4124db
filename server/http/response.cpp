// Writing an answer's head without a field-by-field allocation.
#include "http/response.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"

namespace vesk::server {
namespace {

constexpr std::string_view kFieldEnd = "\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";

// Copies `text` to `at` and returns the end.
char* Put(char* at, std::string_view text) {
  if (text.empty()) return at;
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// A number's decimal digits.
struct Digits {
  explicit Digits(size_t value)
      : size(static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text)) {}
  std::string_view view() const { return {text, size}; }
  char text[24];
  size_t size;
};

}  // namespace

void Response::Clear() {
  version_ = 11;
  code_ = 200;
  reason_ = {};
  lines_ = {};
  fields_.clear();
  contentLength_.reset();
  body_ = {};
  keepAlive_ = true;
  owned_.clear();
  held_.reset();
}

void Response::set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [name](const Field& field) { return EqualsIgnoreCase(field.name, name); });
  fields_.push_back({name, value});
}

const std::string_view* Response::find(std::string_view name) const {
  for (const Field& field : fields_) {
    if (EqualsIgnoreCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

std::string_view Response::Own(std::string_view first, std::string_view second) {
  owned_.assign(first).append(second);
  return owned_;
}

void Response::WriteHead(std::string& out) const {
  const Digits major(version_ / 10);
  const Digits minor(version_ % 10);
  const Digits code(code_);
  const std::string_view reason =
      reason_.empty() ? boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code_)) : reason_;
  const Digits length(contentLength_.value_or(0));
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  const std::string_view connection = version_ >= 11 && !keepAlive_ ? kClose
                                      : version_ < 11 && keepAlive_ ? kKeepAlive
                                                                    : std::string_view();

  // Measured first, then copied in one pass: one resize, no append per piece.
  // "HTTP/1.1 200 OK\r\n"
  size_t size = 5 + major.size + 1 + minor.size + 1 + code.size + 1 + reason.size() + kFieldEnd.size() + lines_.size();
  for (const Field& field : fields_) size += field.name.size() + 2 + field.value.size() + kFieldEnd.size();
  if (contentLength_) size += kContentLength.size() + length.size + kFieldEnd.size();
  size += connection.size() + kFieldEnd.size();
  out.resize(size);
  char* at = out.data();
  at = Put(at, "HTTP/");
  at = Put(at, major.view());
  *at++ = '.';
  at = Put(at, minor.view());
  *at++ = ' ';
  at = Put(at, code.view());
  *at++ = ' ';
  at = Put(at, reason);
  at = Put(at, kFieldEnd);
  at = Put(at, lines_);
  for (const Field& field : fields_) {
    at = Put(at, field.name);
    *at++ = ':';
    *at++ = ' ';
    at = Put(at, field.value);
    at = Put(at, kFieldEnd);
  }
  if (contentLength_) {
    at = Put(at, kContentLength);
    at = Put(at, length.view());
    at = Put(at, kFieldEnd);
  }
  at = Put(at, connection);
  Put(at, kFieldEnd);
}

size_t FormatHttpDate(std::time_t time, char* out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&time, &utc);
  const int length =
      std::snprintf(out, kHttpDateSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                    kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

std::ostream& operator<<(std::ostream& out, const Response& response) {
  std::string head;
  response.WriteHead(head);
  return out << head << response.body();
}

}  // namespace vesk::server
