// The operator's page: its admission, its login, its view and its acts.
#include "http/operator_page.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "base/address.h"
#include "base/ascii.h"
#include "base/html.h"
#include "base/log.h"
#include "rooms/rooms.h"

namespace vesk::server {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kCookieName = "vesk_operator";
// The page reloads itself this often, in seconds.
constexpr std::string_view kRefreshSeconds = "10";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// UTF-8 text (an operator's reason) for the CP949 page: every character
// past ASCII as a numeric reference, bytes that are no UTF-8 as U+FFFD.
void AppendUtf8(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      AppendHtml(out, text.substr(i, 1));
      ++i;
      continue;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    uint32_t code = length == 1 ? 0xFFFD : lead & (0x7F >> length);
    bool good = length > 1 && i + length <= text.size();
    for (size_t k = 1; good && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!good || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    out.append("&#").append(std::to_string(code)).append(";");
    i += good ? length : 1;
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out.append(1, kHex[b >> 4]).append(1, kHex[b & 15]);
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// The value of `name` in a form's body, decoded; none when it is missing.
std::optional<std::string> FormValue(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const size_t end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) != name) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '+') {
        out += ' ';
      } else if (value[i] == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
                 HexValue(value[i + 2]) >= 0) {
        out += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
        i += 2;
      } else {
        out += value[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string_view CookieValue(const Request& request) {
  for (const auto& field : request) {
    if (field.name() != http::field::cookie) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (pair.starts_with(kCookieName) && pair.substr(kCookieName.size()).starts_with("=")) {
        return pair.substr(kCookieName.size() + 1);
      }
    }
  }
  return {};
}

// Loopback, or a trusted proxy's own request: the client as ClientAddress
// tells it, so a proxy does not open the page to the world.
bool Admitted(std::string_view client, const ServerContext& context) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(client), ec);
  if (ec) return false;
  return Unmapped(address).is_loopback() ||
         std::any_of(context.trustedProxies.begin(), context.trustedProxies.end(),
                     [&](const auto& proxy) { return Unmapped(proxy) == Unmapped(address); });
}

// A post its browser says comes from another site, or whose Origin is not
// this host.
bool FromAnotherSite(const Request& request) {
  std::string_view host;
  for (const auto& field : request) {
    if (field.name() == http::field::host && host.empty()) host = Trim(field.value());
  }
  for (const auto& field : request) {
    if (field.name() == http::field::origin) {
      std::string_view origin = Trim(field.value());
      const size_t scheme = origin.find("://");
      if (scheme == std::string_view::npos) return true;
      if (!EqualsIgnoreCase(origin.substr(scheme + 3), host)) return true;
    } else if (field.name() == http::field::unknown && EqualsIgnoreCase(field.name_string(), "Sec-Fetch-Site")) {
      const std::string_view site = Trim(field.value());
      if (!EqualsIgnoreCase(site, "same-origin") && !EqualsIgnoreCase(site, "none")) return true;
    }
  }
  return false;
}

void Send(const Request& request, http::status status, std::string_view type, std::string body, Response& response,
          std::string& scratch) {
  scratch = std::move(body);
  response.version(request.version());
  response.result(status);
  response.insert("Server", "vesk-server");
  response.insert("Content-Type", type);
  response.insert("Cache-Control", "no-store");
  response.insert("X-Frame-Options", "DENY");
  response.insert("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  response.insert("Referrer-Policy", "no-referrer");
  response.content_length(scratch.size());
  response.body(request.method() == http::verb::head ? std::string_view() : std::string_view(scratch));
  response.keep_alive(request.keep_alive());
}

void SendText(const Request& request, http::status status, std::string_view text, Response& response,
              std::string& scratch) {
  Send(request, status, "text/plain; charset=us-ascii", std::string(text), response, scratch);
}

void SeeOther(const Request& request, std::string_view location, Response& response) {
  response.version(request.version());
  response.result(http::status::see_other);
  response.insert("Server", "vesk-server");
  response.insert("Location", location);
  response.insert("Cache-Control", "no-store");
  response.content_length(0);
  response.keep_alive(request.keep_alive());
}

constexpr std::string_view kHtml = "text/html; charset=euc-kr";
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=ko><head><meta charset=\"euc-kr\"><title>vesk: the site's operator</title>"
    "<style>body{font-family:sans-serif}table{border-collapse:collapse}td,th{border:1px solid #999;"
    "padding:2px 6px;text-align:left}.note{color:#a00}</style>";

void LoginPage(const Request& request, http::status status, std::string_view note, Response& response,
               std::string& scratch) {
  std::string page(kHead);
  page += "</head><body><h1>The site's operator</h1>";
  if (!note.empty()) page.append("<p class=note>").append(note).append("</p>");
  page +=
      "<form method=post action=\"/operator\"><input type=hidden name=do value=login>"
      "<label>Password <input type=password name=password autocomplete=current-password autofocus></label> "
      "<button>Log in</button></form></body></html>\n";
  Send(request, status, kHtml, std::move(page), response, scratch);
}

// The outcome named in the address after an act, and its text.
struct Outcome {
  std::string_view code;
  std::string_view text;
};
constexpr Outcome kOutcomes[] = {
    {"done", "Done."},
    {"gone", "That stay is no longer in the room."},
    {"refused", "The room refuses that act (the supervisor's stay)."},
    {"busy", "The room is busy or does not answer; try again."},
    {"bad", "The room does not take that act or duration."},
    {"noroom", "There is no such room."},
};

constexpr std::string_view kDurations[][2] = {
    {"0", "until lifted"}, {"10", "10 minutes"}, {"60", "1 hour"},
    {"1440", "1 day"},     {"10080", "7 days"},  {"40320", "28 days"},
};

std::string_view StatusWord(DWORD status) {
  switch (status) {
    case VESK_USER_ROOM_MASTER:
      return "room master";
    case VESK_USER_SUPERVISOR:
      return "supervisor";
    case VESK_USER_NO_WHISPER:
      return "refuses whispers";
    case VESK_USER_TRUSTED:
      return "trusted";
    case VESK_USER_AWAY:
      return "away";
    case VESK_USER_FROZEN:
      return "frozen";
    default:
      return "";
  }
}

std::string Idle(DWORD seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u", seconds / 60, seconds % 60);
  return text;
}

std::string UtcText(SiteBan::Clock::time_point when) {
  const time_t seconds = SiteBan::Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%MZ", &parts);
  return text;
}

// The room's name as the page and the forms give it; the lone room has none.
std::string_view RoomName(const Room& room) { return room.settings.name; }

void ViewPage(const Request& request, OperatorSite& site, const std::string& token, std::string_view outcome,
              const ServerContext& context, Response& response, std::string& scratch) {
  std::string page(kHead);
  page.append("<meta http-equiv=\"refresh\" content=\"").append(kRefreshSeconds).append("; URL=/operator\">");
  page += "</head><body><h1>The site's rooms</h1>";
  for (const Outcome& row : kOutcomes) {
    if (row.code == outcome) page.append("<p class=note>").append(row.text).append("</p>");
  }
  const RoomTable& table = context.rooms.Current();
  std::vector<VESK_ROOM_USER> users;
  for (const RoomTable::Entry& entry : table.entries()) {
    const Room& room = *entry.room;
    page += "<h2>";
    AppendHtml(page, table.lone() ? std::string_view("The room") : RoomName(room));
    if (!entry.title.empty()) {
      page += ": ";
      AppendHtml(page, entry.title);
    }
    page += "</h2>";
    bool read = false;
    if (const RoomGate::Pass pass = room.gate.Enter()) read = room.module->ReadUsers(users);
    if (!read) {
      page += "<p class=note>The room is busy or does not answer.</p>";
      continue;
    }
    page += "<p>Event streams open: " + std::to_string(room.module->openStreams()) + "</p>";
    if (users.empty()) {
      page += "<p>Nobody is in the room.</p>";
      continue;
    }
    page += "<table><tr><th>nickname</th><th>mark</th><th>address</th><th>idle</th><th>act</th></tr>";
    for (const VESK_ROOM_USER& user : users) {
      if (user.cbSize != sizeof user) continue;
      const std::string_view nick(user.szNick);
      page += "<tr><td>";
      AppendHtml(page, nick);
      page += "</td><td>";
      AppendHtml(page, user.szMark);
      if (const std::string_view word = StatusWord(user.dwStatus); !word.empty()) page.append(" ").append(word);
      page += "</td><td>";
      AppendHtml(page, user.szAddress);
      page.append("</td><td>").append(Idle(user.dwIdleSeconds)).append("</td><td>");
      page += "<form method=post action=\"/operator\"><input type=hidden name=do value=act>";
      page.append("<input type=hidden name=token value=\"").append(token).append("\">");
      page += "<input type=hidden name=room value=\"";
      AppendHtml(page, RoomName(room));
      page.append("\"><input type=hidden name=stay value=\"").append(std::to_string(user.ullStay));
      page.append("\"><input type=hidden name=nick value=\"").append(Hex(nick)).append("\">");
      page +=
          "<select name=act><option value=expel>expel</option><option value=freeze>freeze</option>"
          "<option value=ban>ban in this room</option><option value=siteban>ban site-wide</option></select> ";
      page += "<select name=minutes>";
      for (const auto& duration : kDurations) {
        page.append("<option value=").append(duration[0]).append(">").append(duration[1]).append("</option>");
      }
      page += "</select> <button>apply</button></form></td></tr>";
    }
    page += "</table>";
  }
  page += "<h2>Banned site-wide</h2>";
  const std::vector<SiteBan> bans = site.bans().Bans();
  if (bans.empty()) {
    page += "<p>No address.</p>";
  } else {
    page += "<table><tr><th>address</th><th>until</th><th>reason</th></tr>";
    for (const SiteBan& ban : bans) {
      page += "<tr><td>";
      AppendHtml(page, ban.address);
      page.append("</td><td>").append(ban.until ? UtcText(*ban.until) : "no end").append("</td><td>");
      if (ban.fromPage) {
        page += "this page, room ";
        AppendHtml(page, ban.room.empty() ? std::string_view("-") : std::string_view(ban.room));
        page += ", ";
        AppendHtml(page, ban.nick);
        page += " (not in ";
        AppendHtml(page, std::string(kSiteBansFile));
        page += ": gone at a restart)";
      } else {
        AppendUtf8(page, ban.reason);
      }
      page += "</td></tr>";
    }
    page += "</table>";
  }
  page.append(
          "<form method=post action=\"/operator\"><input type=hidden name=do value=logout>"
          "<input type=hidden name=token value=\"")
      .append(token)
      .append("\"><button>Log out</button></form></body></html>\n");
  Send(request, http::status::ok, kHtml, std::move(page), response, scratch);
}

// Applies the posted act; answers the outcome's code.
std::string_view ApplyAct(const Request& request, OperatorSite& site, const ServerContext& context) {
  const std::string_view body = request.body();
  const std::optional<std::string> roomName = FormValue(body, "room");
  const std::optional<std::string> stayText = FormValue(body, "stay");
  const std::optional<std::string> nickHex = FormValue(body, "nick");
  const std::optional<std::string> actName = FormValue(body, "act");
  const std::optional<std::string> minutesText = FormValue(body, "minutes");
  if (!roomName || !stayText || !nickHex || !actName || !minutesText) return "bad";
  const std::optional<std::string> nick = FromHex(*nickHex);
  if (!nick || nick->empty() || nick->size() >= VESK_NICK_SIZE) return "bad";
  uint64_t stay = 0;
  uint32_t minutes = 0;
  const auto number = [](const std::string& text, auto& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!number(*stayText, stay) || !number(*minutesText, minutes)) return "bad";
  const RoomTable& table = context.rooms.Current();
  const Room* room =
      table.lone() ? (roomName->empty() ? table.entries().front().room.get() : nullptr) : table.Find(*roomName);
  if (room == nullptr) return "noroom";
  const std::string_view shownRoom = table.lone() ? std::string_view() : std::string_view(room->settings.name);

  if (*actName == "siteban") {
    if (minutes > 28 * 24 * 60) return "bad";
    std::vector<VESK_ROOM_USER> users;
    bool read = false;
    if (const RoomGate::Pass pass = room->gate.Enter()) read = room->module->ReadUsers(users);
    if (!read) return "busy";
    const auto user = std::find_if(users.begin(), users.end(), [&](const VESK_ROOM_USER& u) {
      return u.ullStay == stay && std::string_view(u.szNick) == *nick;
    });
    if (user == users.end()) return "gone";
    if (user->dwStatus == VESK_USER_SUPERVISOR) return "refused";
    std::string why;
    const std::optional<std::string> address = SiteBanAddress(user->szAddress, why);
    if (!address) return "bad";
    SiteBan ban;
    ban.address = *address;
    if (minutes > 0) ban.until = SiteBan::Clock::now() + std::chrono::minutes(minutes);
    ban.room = std::string(shownRoom);
    ban.nick = *nick;
    site.bans().Add(std::move(ban));
    LogError("operator: site-wide ban of " + *address +
             (minutes > 0 ? " for " + std::to_string(minutes) + " minutes" : "") +
             (shownRoom.empty() ? std::string() : ", from room " + std::string(shownRoom)));
    for (const std::string& missed : site.bans().HandTo(table, std::chrono::milliseconds(0))) {
      LogError("the site's bans did not reach " + missed + " now: it gets them at the next SIGHUP");
    }
    return "done";
  }

  VESK_OPERATOR_ACT act{};
  act.cbSize = sizeof act;
  act.dwAct = *actName == "expel"    ? VESK_OPERATOR_EXPEL
              : *actName == "freeze" ? VESK_OPERATOR_FREEZE
              : *actName == "ban"    ? VESK_OPERATOR_BAN
                                     : 0;
  if (act.dwAct == 0) return "bad";
  act.dwMinutes = act.dwAct == VESK_OPERATOR_EXPEL ? 0 : minutes;
  act.ullStay = stay;
  std::memcpy(act.szNick, nick->data(), nick->size());
  const RoomGate::Pass pass = room->gate.Enter();
  if (!pass) return "busy";
  switch (room->module->Act(act, shownRoom)) {
    case 200:
      return "done";
    case 404:
      return "gone";
    case 403:
      return "refused";
    case 400:
      return "bad";
    default:
      return "busy";
  }
}

}  // namespace

bool IsOperatorPage(const Request& request, const ServerContext& context) {
  const std::string_view target = request.target();
  if (target.substr(0, target.find('?')) != kOperatorPath || context.operatorSite == nullptr) return false;
  const unsigned version = request.version();
  return (version == 10 || version == 11) && (version == 10 || request.count(http::field::host) == 1);
}

void AnswerOperatorPage(const Request& request, std::string_view client, const ServerContext& context,
                        Response& response, std::string& scratch) {
  const std::string_view target = request.target();
  const size_t question = target.find('?');
  OperatorSite& site = *context.operatorSite;
  if (!Admitted(client, context)) {
    SendText(request, http::status::forbidden, "403 Forbidden\n", response, scratch);
    return;
  }
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
    SendText(request, http::status::method_not_allowed, "405 Method Not Allowed\n", response, scratch);
    response.insert("Allow", "GET, HEAD, POST");
    return;
  }
  if (!site.on()) {
    SendText(request, http::status::forbidden,
             "The operator's page is off: no password in " + std::string(kOperatorPasswordFile) +
                 " beside the rooms file (see vesk-server --hash-password).\n",
             response, scratch);
    return;
  }
  const std::string_view cookie = CookieValue(request);
  const std::string token = site.TokenOf(cookie);
  if (method != http::verb::post) {
    if (token.empty()) {
      LoginPage(request, http::status::ok, {}, response, scratch);
      return;
    }
    std::string_view outcome;
    if (question != std::string_view::npos && target.substr(question + 1).starts_with("done=")) {
      outcome = target.substr(question + 6);
    }
    ViewPage(request, site, token, outcome, context, response, scratch);
    return;
  }
  if (FromAnotherSite(request)) {
    SendText(request, http::status::forbidden, "403 Forbidden\n", response, scratch);
    return;
  }
  const std::optional<std::string> what = FormValue(request.body(), "do");
  if (what == "login") {
    const std::optional<std::string> password = FormValue(request.body(), "password");
    std::string session;
    std::chrono::seconds wait{};
    switch (site.LogIn(password.value_or(std::string()), session, wait)) {
      case OperatorSite::Login::Opened: {
        LogError("operator: logged in from " + std::string(client));
        SeeOther(request, kOperatorPath, response);
        response.insert("Set-Cookie", response.Own(std::string(kCookieName) + "=" + session,
                                                   "; Path=/operator; HttpOnly; SameSite=Strict"));
        return;
      }
      case OperatorSite::Login::Throttled:
        LoginPage(request, http::status::too_many_requests, "Too many wrong passwords: wait a little.", response,
                  scratch);
        response.insert("Retry-After", response.Own(std::to_string(std::max<int64_t>(1, wait.count())), ""));
        return;
      case OperatorSite::Login::Wrong:
      case OperatorSite::Login::Off:
        LogError("operator: wrong password from " + std::string(client));
        LoginPage(request, http::status::forbidden, "Wrong password.", response, scratch);
        return;
    }
  }
  // Every other post needs the session and its token.
  const std::optional<std::string> posted = FormValue(request.body(), "token");
  if (token.empty() || !posted || !SameSecret(*posted, token)) {
    SendText(request, http::status::forbidden, "403 Forbidden: log in again\n", response, scratch);
    return;
  }
  if (what == "logout") {
    site.LogOut(cookie);
    SeeOther(request, kOperatorPath, response);
    return;
  }
  if (what == "act") {
    const std::string_view outcome = ApplyAct(request, site, context);
    SeeOther(request, response.Own("/operator?done=", outcome), response);
    return;
  }
  SendText(request, http::status::bad_request, "400 Bad Request\n", response, scratch);
}

}  // namespace vesk::server
