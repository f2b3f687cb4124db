// /healthz, /metrics and the request counts. Counting is a few relaxed
// atomic increments per request; the page is built only when scraped.
#include "http/status_pages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/address.h"
#include "base/ascii.h"
#include "host/command_name.h"
#include "host/room_facts.h"
#include "http/common_fields.h"
#include "rooms/rooms.h"

namespace vesk::server {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The module's commands, as the command label names them.
constexpr size_t kCommandCount = std::size(kCommandNames);
// Further labels: a module request naming no known command, the static
// site, these pages, and a request that never parsed.
constexpr std::string_view kOtherLabels[] = {"other", "site", "status", "none"};
constexpr size_t kOther = kCommandCount;
constexpr size_t kSite = kCommandCount + 1;
constexpr size_t kStatus = kCommandCount + 2;
constexpr size_t kNone = kCommandCount + 3;
constexpr size_t kLabels = kCommandCount + std::size(kOtherLabels);
constexpr unsigned kCodes = 600;

// Upper bounds of the latency buckets, in microseconds.
constexpr uint64_t kBuckets[] = {100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000};

constexpr std::string_view kActNames[] = {VESK_ACT_NAMES};
static_assert(std::size(kActNames) == VESK_ACTS);

constexpr std::string_view kRefusalReasons[VESK_REFUSAL_REASONS] = {
    "banned", "bad_nick", "bad_color", "nick_length", "talk_length", "nick_taken", "room_full",
};

struct Counts {
  std::array<std::array<std::atomic<uint64_t>, kCodes>, kLabels> requests{};
  std::array<std::atomic<uint64_t>, std::size(kBuckets) + 1> latency{};  // last: +Inf
  std::atomic<uint64_t> latencySum{0};                                   // microseconds
  std::array<std::atomic<uint64_t>, 2> refusals{};                       // by Refusal
};

constexpr std::string_view kConnectionRefusals[] = {"per_address", "capacity"};

Counts counts;
StatusSettings statusSettings;

size_t LabelOf(const Request* request) {
  if (request == nullptr) return kNone;
  const std::string_view target = request->target();
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path == kHealthPath || path == kMetricsPath) return kStatus;
  // The lone room's module, or a room's of a site.
  if (!EndsWithIgnoreCase(path, kModulePath)) return kSite;
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  return ModuleCommandOf(*request, query).value_or(kOther);
}

std::string_view LabelName(size_t label) {
  return label < kCommandCount ? kCommandNames[label] : kOtherLabels[label - kCommandCount];
}

void Append(std::string& out, uint64_t value) { out += std::to_string(value); }

void Seconds(std::string& out, uint64_t micros) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%.6g", static_cast<double>(micros) / 1e6);
  out.append(text, static_cast<size_t>(length));
}

// The client as ClientAddress tells it: behind a trusted proxy the one it
// names, so the proxy does not open the status pages to the world; the
// proxy's own requests name none and are its machine's, as loopback's are.
bool Admitted(std::string_view client, const ServerContext& context) {
  if (statusSettings.fromAnywhere) return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(client), ec);
  if (ec) return false;
  return address.is_loopback() || std::any_of(context.trustedProxies.begin(), context.trustedProxies.end(),
                                              [&](const auto& proxy) { return Unmapped(proxy) == address; });
}

void Answer(const Request& request, http::status status, std::string_view type, std::string body, Response& response,
            std::string& scratch) {
  scratch = std::move(body);
  response.version(request.version());
  response.result(status);
  response.lines(CommonLines());
  response.insert("Content-Type", type);
  response.insert("Cache-Control", "no-store");
  response.content_length(scratch.size());
  const bool head = request.method() == http::verb::head;
  response.body(std::string_view(scratch.data(), head ? 0 : scratch.size()));
  response.keep_alive(request.keep_alive());
}

}  // namespace

void ConfigureStatus(const StatusSettings& settings) { statusSettings = settings; }

void RecordRequest(const Request* request, unsigned status, std::chrono::microseconds elapsed) {
  const size_t label = LabelOf(request);
  counts.requests[label][status < kCodes ? status : 0].fetch_add(1, std::memory_order_relaxed);
  const uint64_t micros = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  size_t bucket = 0;
  while (bucket < std::size(kBuckets) && micros > kBuckets[bucket]) ++bucket;
  counts.latency[bucket].fetch_add(1, std::memory_order_relaxed);
  counts.latencySum.fetch_add(micros, std::memory_order_relaxed);
}

void RecordRefusal(Refusal reason) {
  counts.refusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The moderation acts and the word list, from the modules that report
// them (a status longer than the first size).
template <typename Readings, typename Series>
void AppendModerationSeries(std::string& out, const Readings& readings, const Series& series) {
  const auto reports = [](const auto& reading) {
    return reading.up && reading.status.cbSize > VESK_ROOM_STATUS_SIZE_1;
  };
  if (std::none_of(readings.begin(), readings.end(), reports)) return;
  out +=
      "# HELP vesk_room_moderation_acts_total Moderation acts, by act.\n"
      "# TYPE vesk_room_moderation_acts_total counter\n";
  for (const auto& reading : readings) {
    if (!reports(reading)) continue;
    for (size_t act = 0; act < VESK_ACTS; ++act) {
      series("vesk_room_moderation_acts_total", reading, "act=\"" + std::string(kActNames[act]) + "\"");
      Append(out, reading.status.ullActs[act]);
      out += '\n';
    }
  }
  out +=
      "# HELP vesk_room_word_refusals_total Lines refused for a word of the word list.\n"
      "# TYPE vesk_room_word_refusals_total counter\n";
  for (const auto& reading : readings) {
    if (!reports(reading)) continue;
    series("vesk_room_word_refusals_total", reading);
    Append(out, reading.status.ullWordRefusals);
    out += '\n';
  }
  out += "# HELP vesk_room_words Entries of the room's word list.\n# TYPE vesk_room_words gauge\n";
  for (const auto& reading : readings) {
    if (!reports(reading)) continue;
    series("vesk_room_words", reading);
    Append(out, reading.status.dwWords);
    out += '\n';
  }
}

// The room series: without a label for the lone room, as they always were;
// with room="NAME" for each room of a rooms file.
void AppendRoomSeries(std::string& out, const RoomTable& table) {
  struct Reading {
    std::string_view name;
    VESK_ROOM_STATUS status{};
    bool up = false;
    size_t openStreams = 0;
  };
  std::vector<Reading> readings;
  readings.reserve(table.entries().size());
  for (const RoomTable::Entry& entry : table.entries()) {
    Reading& reading = readings.emplace_back();
    reading.name = entry.room->settings.name;
    reading.up = entry.room->gate.ReadStatus(*entry.room->module, reading.status);
    reading.openStreams = entry.room->module->openStreams();
  }
  const bool lone = table.lone();
  // `name{labels} ` for one room, `extra` being further labels.
  const auto series = [&](std::string_view metric, const Reading& reading, std::string_view extra = {}) {
    out += metric;
    if (lone && extra.empty()) {
      out += ' ';
      return;
    }
    out += '{';
    if (!lone) out.append("room=\"").append(reading.name).append("\"");
    if (!lone && !extra.empty()) out += ',';
    out.append(extra).append("} ");
  };
  out += "# HELP vesk_module_up Whether the module answers its status request.\n# TYPE vesk_module_up gauge\n";
  for (const Reading& reading : readings) {
    series("vesk_module_up", reading);
    out += reading.up ? "1\n" : "0\n";
  }
  // Counted by the server itself, so a room that does not answer has them too.
  out += "# HELP vesk_room_open_streams Event streams open now.\n# TYPE vesk_room_open_streams gauge\n";
  for (const Reading& reading : readings) {
    series("vesk_room_open_streams", reading);
    Append(out, reading.openStreams);
    out += '\n';
  }
  if (std::none_of(readings.begin(), readings.end(), [](const Reading& r) { return r.up; })) return;
  out += "# HELP vesk_room_users Users in the room now.\n# TYPE vesk_room_users gauge\n";
  for (const Reading& reading : readings) {
    if (!reading.up) continue;
    series("vesk_room_users", reading);
    Append(out, reading.status.dwUsers);
    out += '\n';
  }
  out += "# HELP vesk_room_lines_posted_total Public lines posted.\n# TYPE vesk_room_lines_posted_total counter\n";
  for (const Reading& reading : readings) {
    if (!reading.up) continue;
    series("vesk_room_lines_posted_total", reading);
    Append(out, reading.status.ullLinesPosted);
    out += '\n';
  }
  out += "# HELP vesk_room_refusals_total Entries refused, by reason.\n# TYPE vesk_room_refusals_total counter\n";
  for (const Reading& reading : readings) {
    if (!reading.up) continue;
    for (size_t reason = 0; reason < VESK_REFUSAL_REASONS; ++reason) {
      const std::string label = "reason=\"" + std::string(kRefusalReasons[reason]) + "\"";
      series("vesk_room_refusals_total", reading, label);
      Append(out, reading.status.ullRefusals[reason]);
      out += '\n';
    }
  }
  out +=
      "# HELP vesk_room_flood_drops_total Lines dropped by flood control.\n"
      "# TYPE vesk_room_flood_drops_total counter\n";
  for (const Reading& reading : readings) {
    if (!reading.up) continue;
    series("vesk_room_flood_drops_total", reading);
    Append(out, reading.status.ullFloodDrops);
    out += '\n';
  }
  AppendModerationSeries(out, readings, series);
}

}  // namespace

std::string RenderMetrics(const RoomTable& table, size_t openConnections) {
  std::string out;
  out.reserve(4096);
  out +=
      "# HELP vesk_http_requests_total Requests answered, by module command (or site, status, other, none) "
      "and status code.\n# TYPE vesk_http_requests_total counter\n";
  for (size_t label = 0; label < kLabels; ++label) {
    for (unsigned code = 0; code < kCodes; ++code) {
      const uint64_t value = counts.requests[label][code].load(std::memory_order_relaxed);
      if (value == 0) continue;
      out.append("vesk_http_requests_total{command=\"").append(LabelName(label)).append("\",code=\"");
      Append(out, code);
      out += "\"} ";
      Append(out, value);
      out += '\n';
    }
  }
  out +=
      "# HELP vesk_http_request_duration_seconds Time from a request's first byte to its answer sent.\n"
      "# TYPE vesk_http_request_duration_seconds histogram\n";
  uint64_t cumulative = 0;
  for (size_t bucket = 0; bucket <= std::size(kBuckets); ++bucket) {
    cumulative += counts.latency[bucket].load(std::memory_order_relaxed);
    out += "vesk_http_request_duration_seconds_bucket{le=\"";
    if (bucket < std::size(kBuckets)) {
      Seconds(out, kBuckets[bucket]);
    } else {
      out += "+Inf";
    }
    out += "\"} ";
    Append(out, cumulative);
    out += '\n';
  }
  out += "vesk_http_request_duration_seconds_sum ";
  Seconds(out, counts.latencySum.load(std::memory_order_relaxed));
  out += "\nvesk_http_request_duration_seconds_count ";
  Append(out, cumulative);
  out +=
      "\n# HELP vesk_open_connections Client connections open now.\n# TYPE vesk_open_connections gauge\n"
      "vesk_open_connections ";
  Append(out, openConnections);
  out +=
      "\n# HELP vesk_connections_refused_total Connections answered 503 and closed before a request, by reason.\n"
      "# TYPE vesk_connections_refused_total counter\n";
  for (size_t reason = 0; reason < std::size(kConnectionRefusals); ++reason) {
    out.append("vesk_connections_refused_total{reason=\"").append(kConnectionRefusals[reason]).append("\"} ");
    Append(out, counts.refusals[reason].load(std::memory_order_relaxed));
    out += '\n';
  }

  AppendRoomSeries(out, table);
  return out;
}

bool IsStatusPage(const Request& request) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != kHealthPath && path != kMetricsPath) return false;
  const unsigned version = request.version();
  return (version == 10 || version == 11) && (version != 11 || request.count(http::field::host) == 1);
}

void AnswerStatusPage(const Request& request, std::string_view client, const ServerContext& context, Response& response,
                      std::string& scratch) {
  const std::string_view target = request.target();
  const bool health = target.substr(0, target.find('?')) == kHealthPath;
  constexpr std::string_view kText = "text/plain; charset=us-ascii";
  if (!Admitted(client, context)) {
    Answer(request, http::status::forbidden, kText, "403 Forbidden\n", response, scratch);
    return;
  }
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::head) {
    Answer(request, http::status::method_not_allowed, kText, "405 Method Not Allowed\n", response, scratch);
    response.insert("Allow", "GET, HEAD");
    return;
  }
  const RoomTable& table = context.rooms.Current();
  if (health) {
    // Every room's module must answer; a room busy now stands on what it
    // answered last, and a hung one is not asked.
    std::string silent;
    for (const RoomTable::Entry& entry : table.entries()) {
      VESK_ROOM_STATUS room{};
      if (entry.room->gate.ReadStatus(*entry.room->module, room)) continue;
      silent += silent.empty() ? "" : " ";
      silent += entry.room->settings.name;
    }
    if (silent.empty()) {
      Answer(request, http::status::ok, kText, "ok\n", response, scratch);
    } else if (table.lone()) {
      Answer(request, http::status::service_unavailable, kText, "the module does not answer\n", response, scratch);
    } else {
      Answer(request, http::status::service_unavailable, kText, "the module does not answer in room " + silent + "\n",
             response, scratch);
    }
    return;
  }
  const size_t open = context.openConnections ? context.openConnections() : 0;
  Answer(request, http::status::ok, kMetricsType, RenderMetrics(table, open), response, scratch);
}

}  // namespace vesk::server
