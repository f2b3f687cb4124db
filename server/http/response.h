// An answer as this server sends it: the status line and the header fields
// kept as views, written out in one pass into a buffer the connection
// reuses; the body goes beside that buffer in the same gather write. The
// fields every answer carries come as one preformatted block.
#ifndef VESK_SERVER_RESPONSE_H
#define VESK_SERVER_RESPONSE_H

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

// Every view handed in (names, values, lines, reason, body) must stay
// valid until the head has been written and the body sent: they point into
// constant texts, the thread's common fields, the site, the request, the
// connection's ModuleCall, or Own.
class Response {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Empty again; the storage keeps its capacity.
  void Clear();

  void version(unsigned version) { version_ = version; }
  unsigned version() const { return version_; }
  void result(boost::beast::http::status status) { code_ = static_cast<unsigned>(status); }
  void result(unsigned code) { code_ = code; }
  unsigned result_int() const { return code_; }
  // Without one, the status's standard reason.
  void reason(std::string_view reason) { reason_ = reason; }

  // Header lines already formatted, each ending in "\r\n", sent right
  // after the status line; find and set do not see them.
  void lines(std::string_view lines) { lines_ = lines; }
  // Adds the field after dropping any of the same name (case ignored).
  void set(std::string_view name, std::string_view value);
  // Adds the field, keeping others of the same name.
  void insert(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }
  // The value of the first field named `name`, or null.
  const std::string_view* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // A value built here and kept until Clear; one at a time.
  std::string_view Own(std::string_view first, std::string_view second);
  // Keeps what the body or a field points into alive until Clear.
  void Keep(std::shared_ptr<const void> holder) { held_ = std::move(holder); }

  // Sent as Content-Length after the other fields; none unless set.
  void content_length(size_t length) { contentLength_ = length; }
  void body(std::string_view body) { body_ = body; }
  std::string_view body() const { return body_; }
  void keep_alive(bool keepAlive) { keepAlive_ = keepAlive; }
  bool keep_alive() const { return keepAlive_; }

  // The status line and the header block with its blank line, into `out`
  // (replacing what it held).
  void WriteHead(std::string& out) const;

 private:
  unsigned version_ = 11;
  unsigned code_ = 200;
  std::string_view reason_;
  std::string_view lines_;
  std::vector<Field> fields_;
  std::optional<size_t> contentLength_;
  std::string_view body_;
  bool keepAlive_ = true;
  std::string owned_;
  std::shared_ptr<const void> held_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" for `time`, independent of the locale;
// `out` holds kHttpDateSize bytes. Returns the length.
inline constexpr size_t kHttpDateSize = 40;
size_t FormatHttpDate(std::time_t time, char* out);

// The whole answer as it goes on the wire, head and body.
std::ostream& operator<<(std::ostream& out, const Response& response);

}  // namespace vesk::server

#endif  // VESK_SERVER_RESPONSE_H
