// The command a module request names, found as the module finds it.
#include "http/request.h"

#include "host/command_name.h"

namespace vesk::server {

namespace http = boost::beast::http;

std::optional<size_t> ModuleCommandOf(const Request& request, std::string_view query) {
  if (request.method() == http::verb::post) return CommandRun(ParamText(request.body(), true), query);
  return CommandRun(ParamText(query, false), std::nullopt);
}

}  // namespace vesk::server
