// Writing an answer's head without a field-by-field allocation.
#include "response.h"

#include <charconv>
#include <cstdio>

#include "ascii.h"

namespace vesk::server {
namespace {

void AppendNumber(std::string& out, size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void Response::Clear() {
  version_ = 11;
  code_ = 200;
  reason_ = {};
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
  out.clear();
  out.append("HTTP/");
  AppendNumber(out, version_ / 10);
  out.push_back('.');
  AppendNumber(out, version_ % 10);
  out.push_back(' ');
  AppendNumber(out, code_);
  out.push_back(' ');
  if (reason_.empty()) {
    const std::string_view standard = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code_));
    out.append(standard.data(), standard.size());
  } else {
    out.append(reason_);
  }
  out.append("\r\n");
  for (const Field& field : fields_) {
    out.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  if (contentLength_) {
    out.append("Content-Length: ");
    AppendNumber(out, *contentLength_);
    out.append("\r\n");
  }
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  if (version_ >= 11 && !keepAlive_) out.append("Connection: close\r\n");
  if (version_ < 11 && keepAlive_) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

size_t FormatHttpDate(std::time_t time, char* out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&time, &utc);
  const int length = std::snprintf(out, kHttpDateSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                                   utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                                   utc.tm_sec);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

std::ostream& operator<<(std::ostream& out, const Response& response) {
  std::string head;
  response.WriteHead(head);
  return out << head << response.body();
}

}  // namespace vesk::server
