// The header fields every answer of this server carries, whoever writes
// it: the request handler, the status pages, the listener's refusal.
#ifndef VESK_SERVER_COMMON_FIELDS_H
#define VESK_SERVER_COMMON_FIELDS_H

#include <string_view>

namespace vesk::server {

// "Date: ...\r\nServer: vesk-server\r\n..." with each line ending in "\r\n":
// the date formatted once a second per thread (independent of the locale),
// the rest fixed. No type guessing, the stay's key (in every address)
// never leaves in a Referer, and no other site may frame the room. Valid
// on this thread until its next call.
std::string_view CommonLines();

}  // namespace vesk::server

#endif  // VESK_SERVER_COMMON_FIELDS_H
