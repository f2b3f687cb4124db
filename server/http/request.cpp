// The command a module request names, found as the module finds it.
#include "http/request.h"

#include "host/command_name.h"

namespace vesk::server {

namespace http = boost::beast::http;

std::optional<size_t> ModuleCommandOf(const Request& request, std::string_view query) {
  // The module is handed GET and POST alone (any other method is answered
  // 405 first); the check reads every other as a GET.
  return CommandRun(request.method() == http::verb::post ? "POST" : "GET", query, request.body());
}

}  // namespace vesk::server
