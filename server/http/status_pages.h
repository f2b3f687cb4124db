// The operator's pages: GET /healthz and GET /metrics (the Prometheus text
// format), answered by the server itself and never by the module's command
// table; and the counts behind /metrics.
#ifndef VESK_SERVER_STATUS_H
#define VESK_SERVER_STATUS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace vesk::server {

// Set once at startup, before the first connection.
struct StatusSettings {
  bool fromAnywhere = false;  // otherwise loopback and trusted proxies only
};
void ConfigureStatus(const StatusSettings& settings);

class RoomTable;

// Counts one answered request, labelled by the command it ran; `request` is
// null when it never parsed.
void RecordRequest(const Request* request, unsigned status, std::chrono::microseconds elapsed);

// A connection turned away with 503 before its first request: its address
// had all it may have, or the server all it may take.
enum class Refusal { PerAddress, Capacity };
void RecordRefusal(Refusal reason);

// A well-formed request for /healthz or /metrics (a malformed one gets the
// plain 400 of any other).
bool IsStatusPage(const Request& request);
// Answers it into `response` (its body in `scratch`); the context's
// openConnections is asked only for /metrics.
// REQUIRES: IsStatusPage(request).
void AnswerStatusPage(const Request& request, std::string_view client, const ServerContext& context, Response& response,
                      std::string& scratch);

// The metrics page, as /metrics answers it.
std::string RenderMetrics(const RoomTable& table, size_t openConnections);

}  // namespace vesk::server

#endif  // VESK_SERVER_STATUS_H
