// Command-line parsing with Boost.Program_options. Numbers are read as signed
// 64-bit values and range-checked here, so "-1" is an error rather than a
// huge unsigned value.
#include "base/options.h"

#include <sched.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cctype>
#include <exception>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/status.h"

namespace vesk::server {
namespace {

namespace po = boost::program_options;

constexpr char kUsage[] = "Usage: vesk-server [options]\n\nOptions";

struct Range {
  const char* name;
  int64_t low;
  int64_t high;
};

// The value of a numeric option, within its range.
Status InRange(const po::variables_map& values, const Range& range, int64_t& out) {
  out = values[range.name].as<int64_t>();
  if (out >= range.low && out <= range.high) return Status::Ok();
  return Status::Invalid("--" + std::string(range.name) + " must be between " + std::to_string(range.low) + " and " +
                         std::to_string(range.high));
}

// The same, into the field it sets.
template <class T>
Status ReadNumber(const po::variables_map& values, const Range& range, T& out) {
  int64_t number = 0;
  Status status = InRange(values, range, number);
  if (status.ok()) out = static_cast<T>(number);
  return status;
}

// The option's name as typed, on one line and of bounded length: it comes
// from the command line and may hold anything.
std::string Printable(std::string_view text) {
  constexpr size_t kLongest = 80;
  std::string out;
  for (const char c : text.substr(0, kLongest)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  if (text.size() > kLongest) out += "...";
  return out;
}

Status ParseAddress(const std::string& text, const char* option, boost::asio::ip::address& out) {
  boost::system::error_code ec;
  out = boost::asio::ip::make_address(text, ec);
  if (!ec) return Status::Ok();
  return Status::Invalid(std::string("--") + option + ": not an IP address: " + Printable(text));
}

// The message of a parse error, built without Program_options' placeholder
// substitution (its what()), which can loop on a '%' in an argument.
std::string DescribeError(const po::error& e) {
  if (dynamic_cast<const po::too_many_positional_options_error*>(&e) != nullptr) {
    return "unexpected argument";
  }
  const auto* named = dynamic_cast<const po::error_with_option_name*>(&e);
  if (named == nullptr) return "bad command line";
  const std::string option = Printable(named->get_option_name());
  if (dynamic_cast<const po::unknown_option*>(&e) != nullptr) return "unknown option " + option;
  if (dynamic_cast<const po::ambiguous_option*>(&e) != nullptr) return "ambiguous option " + option;
  if (dynamic_cast<const po::multiple_occurrences*>(&e) != nullptr) return option + " given more than once";
  if (dynamic_cast<const po::validation_error*>(&e) != nullptr) return option + ": bad value";
  if (const auto* syntax = dynamic_cast<const po::invalid_syntax*>(&e); syntax != nullptr) {
    switch (syntax->kind()) {
      case po::invalid_syntax::missing_parameter:
        return option + ": missing value";
      case po::invalid_syntax::extra_parameter:
        return option + ": takes no value";
      default:
        return "bad option " + option;
    }
  }
  return "bad option " + option;
}

// The access log and the status pages.
Status ReadStatusOptions(const po::variables_map& values, ServerOptions& options) {
  if (values.count("access-log") != 0) {
    options.accessLog = true;
    options.accessLogFile = values["access-log"].as<std::string>();
    if (options.accessLogFile.empty()) return Status::Invalid("--access-log: empty path");
  }
  options.statusFromAnywhere = values["status-from-anywhere"].as<bool>();
  return Status::Ok();
}

// Beside the executable, as in the build folder; otherwise where
// `cmake --install` put it, relative to the executable's folder.
std::filesystem::path DefaultPath(const std::filesystem::path& executableDir, const char* beside,
                                  const char* installed) {
  std::error_code ec;
  const std::filesystem::path local = executableDir / beside;
  if (std::filesystem::exists(local, ec)) return local;
  const std::filesystem::path other = (executableDir / installed).lexically_normal();
  return std::filesystem::exists(other, ec) ? other : local;
}

CommandLine Failure(std::string message) {
  CommandLine result;
  result.action = CommandLine::Action::Error;
  result.text = std::move(message) + " (see --help)";
  return result;
}

// The CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it), not all the machine has.
unsigned UsableCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&mask));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The options --help shows; `cores` is the default of --threads.
po::options_description Described(unsigned cores) {
  po::options_description described(kUsage);
  described.add_options()("bind", po::value<std::string>()->default_value("127.0.0.1")->value_name("ADDR"),
                          "address to listen on (\"::\" for every IPv4 and IPv6 address)")(
      "port", po::value<int64_t>()->default_value(8080)->value_name("N"), "port to listen on; 0 picks a free one")(
      "site", po::value<std::string>()->value_name("DIR"),
      "folder of the static site (default: \"site\" beside the executable)")(
      "module", po::value<std::string>()->value_name("PATH"),
      "the chat module (default: \"vesk.so\" beside the executable)")(
      "threads", po::value<int64_t>()->default_value(cores)->value_name("N"), "worker threads")(
      "trusted-proxy", po::value<std::vector<std::string>>()->multitoken()->composing()->value_name("ADDR ..."),
      "reverse proxies whose X-Forwarded-For names the client")(
      "allow-origin", po::value<std::vector<std::string>>()->multitoken()->composing()->value_name("ORIGIN ..."),
      "another site (scheme://host[:port], e.g. the portal) whose pages may enter the room and post to it")(
      "allow-image-host", po::value<std::vector<std::string>>()->multitoken()->composing()->value_name("HOST ..."),
      "a host (name or address, any port) that pictures in lines may come from besides the room's own site")(
      "max-body", po::value<int64_t>()->default_value(65536)->value_name("BYTES"), "largest request body")(
      "max-connections", po::value<int64_t>()->default_value(10000)->value_name("N"),
      "open connections at most; idle ones are closed oldest first, then more are answered 503")(
      "max-connections-per-address", po::value<int64_t>()->default_value(256)->value_name("N"),
      "open connections from one client address at most (trusted proxies are exempt); more are answered 503")(
      "max-streams", po::value<int64_t>()->value_name("N"),
      "open responses (the live page's event streams) at most, fewer than --max-connections "
      "(default: three quarters of it); one more ends the oldest of the address with the most")(
      "max-streams-per-address", po::value<int64_t>()->default_value(32)->value_name("N"),
      "open responses from one client address at most; one more ends its oldest")(
      "read-timeout", po::value<int64_t>()->default_value(5)->value_name("SECONDS"),
      "time a client has to send a request head, and then its body")(
      "access-log", po::value<std::string>()->implicit_value("-")->value_name("FILE"),
      "one line per request, appended to FILE (\"-\" or no FILE: stderr); SIGHUP reopens it")(
      "status-from-anywhere", po::bool_switch(),
      "answer /healthz and /metrics to every client, not only loopback and trusted proxies")(
      "rooms", po::value<std::string>()->value_name("FILE"),
      "serve the rooms FILE lists, each at /NAME/, with the chat directory at /; SIGHUP reads it again")(
      "server", po::value<std::string>()->value_name("NAME"),
      "with --rooms: be the server NAME of the file's server lines and serve only its rooms")(
      "nginx-conf", po::value<std::string>()->value_name("ADDR:PORT"),
      "with --rooms: print nginx's routing for the file's servers, nginx listening on ADDR:PORT and serving "
      "the site from --site on its machine, and exit")(
      "server-include", po::value<std::string>()->value_name("FILE"),
      "with --nginx-conf: a file nginx's server block includes (TLS: listen, certificates)")(
      "capacity", po::value<int64_t>()->default_value(VESK_CAPACITY_DEFAULT)->value_name("N"),
      "users the room admits when it starts")(
      "flood-lines", po::value<int64_t>()->default_value(VESK_FLOOD_LINES_DEFAULT)->value_name("N"),
      "lines one client address may post at once, and N more over every --flood-seconds; "
      "0 turns flood control off")(
      "flood-seconds", po::value<int64_t>()->default_value(VESK_FLOOD_SECONDS_DEFAULT)->value_name("SECONDS"),
      "the time in which --flood-lines lines are given back")(
      "room-lines", po::value<int64_t>()->default_value(VESK_ROOM_LINES_DEFAULT)->value_name("N"),
      "lines faster than a person's pace the whole room takes at once, and N more over every "
      "--flood-seconds; 0 turns the room-wide rate off")(
      "stays-per-address", po::value<int64_t>()->default_value(VESK_STAYS_PER_ADDRESS_DEFAULT)->value_name("N"),
      "live stays in the room from one client address at most; 0: no limit")(
      "password-tries", po::value<int64_t>()->default_value(VESK_PASSWORD_TRIES_DEFAULT)->value_name("N"),
      "wrong supervisor passwords from one address within --password-window, after which every "
      "attempt from it fails until the window ends; 0: no limit")(
      "password-window", po::value<int64_t>()->default_value(VESK_PASSWORD_WINDOW_DEFAULT)->value_name("SECONDS"),
      "the window of --password-tries")("hash-password",
                                        "alone: read a password on stdin and print the hash operator.pass holds "
                                        "for the operator's page (/operator), then exit")("help", "print this help")(
      "version", "print the version");
  return described;
}

// Where it listens, its threads, and the limits of its connections.
Status ReadConnectionOptions(const po::variables_map& values, ServerOptions& options) {
  Status status = ParseAddress(values["bind"].as<std::string>(), "bind", options.bind);
  if (status.ok()) status = ReadNumber(values, {"port", 0, 65535}, options.port);
  if (status.ok()) status = ReadNumber(values, {"threads", 1, 1024}, options.threads);
  // The module's body length is a 32-bit count; a gigabyte is far beyond any form.
  if (status.ok()) status = ReadNumber(values, {"max-body", 0, int64_t{1} << 30}, options.maxBody);
  if (status.ok()) status = ReadNumber(values, {"max-connections", 1, 1000000}, options.maxConnections);
  if (status.ok()) {
    status = ReadNumber(values, {"max-connections-per-address", 1, 1000000}, options.maxConnectionsPerAddress);
  }
  if (!status.ok()) return status;
  if (values.count("max-streams") != 0) {
    if (status = ReadNumber(values, {"max-streams", 1, 1000000}, options.maxStreams); !status.ok()) return status;
    if (options.maxStreams >= options.maxConnections) {
      return Status::Invalid("--max-streams: must be less than --max-connections (" +
                             std::to_string(options.maxConnections) +
                             "), so that other requests always find a connection");
    }
  }
  status = ReadNumber(values, {"max-streams-per-address", 1, 1000000}, options.maxStreamsPerAddress);
  if (status.ok()) status = ReadNumber(values, {"read-timeout", 1, 3600}, options.readTimeout);
  if (status.ok()) status = ReadNumber(values, {"pending-idle-limit", 1, 86400}, options.pendingIdleLimit);
  if (!status.ok() || values.count("trusted-proxy") == 0) return status;
  for (const std::string& text : values["trusted-proxy"].as<std::vector<std::string>>()) {
    boost::asio::ip::address address;
    if (status = ParseAddress(text, "trusted-proxy", address); !status.ok()) return status;
    options.trustedProxies.push_back(address);
  }
  return status;
}

// What nginx's configuration may hold of an ADDR:PORT and of a path.
bool NginxListen(std::string_view listen) {
  static const std::regex kListen(R"(^([0-9.]+|\[[0-9a-fA-F:.]+\]|[A-Za-z0-9.-]+):[0-9]{1,5}$)");
  return std::regex_match(listen.begin(), listen.end(), kListen);
}

bool NginxPath(std::string_view path) {
  static const std::regex kPath(R"(^[^;{} "'$]+$)");
  return std::regex_match(path.begin(), path.end(), kPath);
}

// With --rooms: nginx's routing for the file's servers instead of a room
// (rooms/nginx_conf.h); --site is then the site's folder on nginx's machine.
Status ReadNginxOptions(const po::variables_map& values, ServerOptions& options) {
  if (values.count("nginx-conf") != 0) {
    if (options.rooms.empty()) return Status::Invalid("--nginx-conf: needs --rooms FILE, whose servers it routes to");
    if (!options.server.empty()) {
      return Status::Invalid("--nginx-conf: routes to every server of the file, not --server");
    }
    options.nginxListen = values["nginx-conf"].as<std::string>();
    if (!NginxListen(options.nginxListen)) return Status::Invalid("--nginx-conf: ADDR:PORT");
    if (!NginxPath(options.site.string())) return Status::Invalid("--site: a plain path");
  }
  if (values.count("server-include") != 0) {
    if (options.nginxListen.empty()) return Status::Invalid("--server-include: needs --nginx-conf");
    options.nginxInclude = values["server-include"].as<std::string>();
    if (!NginxPath(options.nginxInclude.string())) return Status::Invalid("--server-include: a plain path");
  }
  return Status::Ok();
}

// What the site is: other sites' origins and pictures' hosts, its files,
// the module, the log and the status pages, its rooms.
Status ReadSiteOptions(const po::variables_map& values, const std::filesystem::path& executableDir,
                       ServerOptions& options) {
  if (values.count("allow-origin") != 0) {
    for (const std::string& origin : values["allow-origin"].as<std::vector<std::string>>()) {
      const size_t scheme = origin.find("://");
      const bool plain = std::none_of(origin.begin(), origin.end(),
                                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
      if (scheme == std::string::npos || scheme == 0 || origin.size() == scheme + 3 || !plain ||
          origin.find('/', scheme + 3) != std::string::npos) {
        // The value is not echoed: it may hold any byte.
        return Status::Invalid("--allow-origin: not an origin (scheme://host[:port], nothing after the port)");
      }
      options.allowedOrigins.push_back(origin);
    }
  }
  if (values.count("allow-image-host") != 0) {
    for (const std::string& host : values["allow-image-host"].as<std::vector<std::string>>()) {
      // What the module takes for a host: the name alone, or [IPv6].
      const bool bracketed = host.size() >= 3 && host.front() == '[' && host.back() == ']' &&
                             std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                               return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                             });
      const bool named = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      });
      if (!bracketed && !named) {
        return Status::Invalid("--allow-image-host: not a host (a name or address; no scheme, port or path)");
      }
      options.imageHosts.push_back(host);
    }
  }
  options.site = values.count("site") != 0 ? std::filesystem::path(values["site"].as<std::string>())
                                           : DefaultPath(executableDir, "site", VESK_INSTALLED_SITE);
  options.module = values.count("module") != 0 ? std::filesystem::path(values["module"].as<std::string>())
                                               : DefaultPath(executableDir, "vesk.so", VESK_INSTALLED_MODULE);
  if (options.site.empty()) return Status::Invalid("--site: empty path");
  if (options.module.empty()) return Status::Invalid("--module: empty path");
  // Rooms are loaded from their own folders: a relative path is read from
  // the folder the server was started in, once.
  std::error_code ec;
  options.module = std::filesystem::absolute(options.module, ec);
  if (ec) return Status::Invalid("--module: " + ec.message());
  if (Status status = ReadStatusOptions(values, options); !status.ok()) return status;
  if (values.count("rooms") != 0) {
    options.rooms = values["rooms"].as<std::string>();
    if (options.rooms.empty()) return Status::Invalid("--rooms: empty path");
  }
  if (values.count("server") != 0) {
    if (options.rooms.empty()) return Status::Invalid("--server: needs --rooms FILE, whose server lines it names");
    options.server = values["server"].as<std::string>();
    if (options.server.empty()) return Status::Invalid("--server: empty name");
  }
  if (Status status = ReadNginxOptions(values, options); !status.ok()) return status;
  options.bindGiven = !values["bind"].defaulted();
  options.portGiven = !values["port"].defaulted();
  return Status::Ok();
}

// The room's limits on stays, in the ranges the module holds to
// (host/room_facts.h).
Status ReadRoomLimits(const po::variables_map& values, ServerOptions& options) {
  const struct {
    Range range;
    int64_t ServerOptions::*field;
  } kLimits[] = {
      {{"capacity", VESK_CAPACITY_LEAST, VESK_CAPACITY_MOST}, &ServerOptions::capacity},
      {{"flood-lines", VESK_FLOOD_LINES_LEAST, VESK_FLOOD_LINES_MOST}, &ServerOptions::floodLines},
      {{"flood-seconds", VESK_FLOOD_SECONDS_LEAST, VESK_FLOOD_SECONDS_MOST}, &ServerOptions::floodSeconds},
      {{"room-lines", VESK_ROOM_LINES_LEAST, VESK_ROOM_LINES_MOST}, &ServerOptions::roomLines},
      {{"stays-per-address", VESK_STAYS_PER_ADDRESS_LEAST, VESK_STAYS_PER_ADDRESS_MOST},
       &ServerOptions::staysPerAddress},
      {{"password-tries", VESK_PASSWORD_TRIES_LEAST, VESK_PASSWORD_TRIES_MOST}, &ServerOptions::passwordTries},
      {{"password-window", VESK_PASSWORD_WINDOW_LEAST, VESK_PASSWORD_WINDOW_MOST}, &ServerOptions::passwordWindow},
  };
  for (const auto& [range, field] : kLimits) {
    if (Status status = InRange(values, range, options.*field); !status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, const std::filesystem::path& executableDir) {
  const po::options_description described = Described(UsableCores());
  // Not in the help: for tests and the operator who has read the guide.
  po::options_description hidden;
  hidden.add_options()("pending-idle-limit", po::value<int64_t>()->default_value(60)->value_name("SECONDS"),
                       "time an open response of the module may write nothing before it is ended");
  po::options_description all;
  all.add(described).add(hidden);

  po::variables_map values;
  try {
    // No positional arguments: a stray word is an error, not ignored.
    const po::positional_options_description none;
    po::store(po::command_line_parser(argc, argv).options(all).positional(none).run(), values);
    po::notify(values);
  } catch (const po::error& e) {
    return Failure(DescribeError(e));
  } catch (const std::exception&) {
    return Failure("bad command line");
  }

  CommandLine result;
  if (values.count("help") != 0) {
    std::ostringstream text;
    text << described;
    result.action = CommandLine::Action::Help;
    result.text = text.str();
    return result;
  }
  // main takes it alone, before the command line is parsed.
  if (values.count("hash-password") != 0) return Failure("--hash-password takes no other flags");
  if (values.count("version") != 0) {
    result.action = CommandLine::Action::Version;
    result.text = "vesk-server " VESK_VERSION "\n";
    return result;
  }

  ServerOptions& options = result.options;
  Status status = ReadConnectionOptions(values, options);
  if (status.ok()) status = ReadSiteOptions(values, executableDir, options);
  if (status.ok()) status = ReadRoomLimits(values, options);
  if (!status.ok()) return Failure(status.message());
  result.action = CommandLine::Action::Run;
  return result;
}

}  // namespace vesk::server
