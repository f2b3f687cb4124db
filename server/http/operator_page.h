// The site operator's page at /operator: every room with its users, their
// marks, addresses (an IPv6 user by its /64) and idle times, refreshed by
// itself, and the acts a supervisor has (expel, freeze, ban in the room)
// plus a ban of the whole site, applied without entering the room. It is
// answered only to loopback and to the trusted proxies' own requests or
// those they forward for a loopback client, and only behind the operator's
// password: a crypt(3) hash in operator.pass beside the rooms file (the
// working folder for a lone room), made with `vesk-server --hash-password`.
//
// Every form is a POST carrying the session's own token (http/operator_site.h)
// against posts from other sites. Acts go to the room's module
// (VESK_OPERATOR_METHOD), which applies them under its own rules and writes the
// room's usual line; a site-wide ban joins the site's ban list.
#ifndef VESK_SERVER_OPERATOR_PAGE_H
#define VESK_SERVER_OPERATOR_PAGE_H

#include <string>
#include <string_view>

#include "http/operator_site.h"
#include "http/request.h"
#include "http/response.h"

namespace vesk::server {

inline constexpr std::string_view kOperatorPath = "/operator";

// A well-formed request for kOperatorPath, in a server that serves the page
// (the context's operatorSite); a malformed one gets the plain 400 of any
// other.
bool IsOperatorPage(const Request& request, const ServerContext& context);
// Answers it into `response` (its texts kept in it and in `scratch`).
// REQUIRES: IsOperatorPage(request, context).
void AnswerOperatorPage(const Request& request, std::string_view client, const ServerContext& context,
                        Response& response, std::string& scratch);

}  // namespace vesk::server

#endif  // VESK_SERVER_OPERATOR_PAGE_H
