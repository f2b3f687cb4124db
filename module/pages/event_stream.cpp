// The event stream: its writing to the host, the hub of open streams, and
// the room's side (OStream, what each change hands to the streams).
#include "pages/event_stream.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "markup/escape.h"
#include "pages/public_line.h"
#include "room/address_key.h"
#include "room/decimal.h"
#include "room/room_server.h"

namespace vesk {
namespace {

constexpr char kStreamStatus[] = "200 OK";
constexpr char kStreamHeader[] =
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";
// A stream of one event, its end.
constexpr char kEndOnlyHeader[] = "Content-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n";
constexpr size_t kMaxKeyText = 50;
constexpr size_t kMaxLastText = 20;

EventBytes Shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The events that are the same for every stream and every room, made once.
const EventBytes& GapEvent() {
  static const EventBytes event = Shared(FormatEvent("gap", "1"));
  return event;
}
const EventBytes& ClearEvent() {
  static const EventBytes event = Shared(FormatEvent("clear", "1"));
  return event;
}
const EventBytes& CheckEvent() {
  static const EventBytes event = Shared(FormatEvent("check", "1"));
  return event;
}
const EventBytes& BeatComment() {
  static const EventBytes event = Shared(": \n\n");
  return event;
}

// An event of room text: framed, then converted.
EventBytes RoomEvent(std::string_view name, std::string_view data, uint64_t id = 0) {
  return Shared(Utf8FromCp949(FormatEvent(name, data, id)));
}

// A page written as a handler would write it, as text.
template <class Write>
std::string DrawnPage(Write&& write) {
  EXTENSION_CONTROL_BLOCK none{};
  CRequestContext page(none);
  page.stream = &page.page;
  write(page);
  return std::string(page.stream->view());
}

// The first number of a text of digits; 0 for anything else.
uint64_t PlaceOf(std::string_view text) {
  if (text.empty() || text.size() > kMaxLastText) return 0;
  uint64_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  return value;
}

}  // namespace

std::string FormatEvent(std::string_view name, std::string_view data, uint64_t id) {
  std::string out;
  out.reserve(data.size() + name.size() + 40);
  if (id != 0) out.append("id: ").append(std::to_string(id)).append("\n");
  out.append("event: ").append(name).append("\ndata: ");
  // Every line break of the data starts a data field of its own.
  for (size_t i = 0; i < data.size(); ++i) {
    const char ch = data[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out.append("\ndata: ");
    } else if (ch != '\0') {
      out.push_back(ch);
    }
  }
  out.append("\n\n");
  return out;
}

std::string Utf8FromCp949(std::string_view text) {
  std::string out;
  iconv_t convert = iconv_open("UTF-8", "CP949");
  if (convert == reinterpret_cast<iconv_t>(-1)) {
    // Without the converter only ASCII can pass.
    for (char ch : text) out.push_back(static_cast<unsigned char>(ch) < 0x80 ? ch : '?');
    return out;
  }
  out.resize(text.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* at = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t result = iconv(convert, &in, &inLeft, &at, &outLeft);
    used = out.size() - outLeft;
    if (result != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // Not a character (EILSEQ) or cut off at the end (EINVAL): one byte
    // is skipped and marked.
    if (out.size() - used < 3) out.resize(out.size() + 16);
    out.replace(used, 3, "\xEF\xBF\xBD");
    used += 3;
    ++in;
    --inLeft;
  }
  iconv_close(convert);
  out.resize(used);
  return out;
}

// --- EventStream ---

DWORD EventStream::Start(EXTENSION_CONTROL_BLOCK& request) {
  bool ready = request.ServerSupportFunction != nullptr && request.WriteClient != nullptr;
  if (ready) {
    ready = request.ServerSupportFunction(request.ConnID, HSE_REQ_IO_COMPLETION,
                                          reinterpret_cast<void*>(&EventStream::Completed), nullptr, this) != FALSE;
  }
  if (ready) {
    HSE_SEND_HEADER_EX_INFO info{kStreamStatus, kStreamHeader, sizeof kStreamStatus - 1, sizeof kStreamHeader - 1,
                                 TRUE};
    ready = request.ServerSupportFunction(request.ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr) !=
            FALSE;
  }
  if (!ready) {
    {
      Hold hold(mutex_);
      done_ = true;
    }
    hub_.Remove(this);
    request.dwHttpStatusCode = 500;
    return HSE_STATUS_ERROR;
  }
  {
    Hold hold(mutex_);
    started_ = true;
    self_ = shared_from_this();
  }
  request.dwHttpStatusCode = 200;
  Flush();
  return HSE_STATUS_PENDING;
}

bool EventStream::Queue(EventBytes bytes) {
  Hold hold(mutex_);
  if (done_ || closing_) return false;
  if (outboxBytes_ + bytes->size() > kOutboxLimit) {
    // Too far behind: the page reconnects and replays what it missed.
    outbox_.clear();
    outboxBytes_ = 0;
    closing_ = true;
    return false;
  }
  outboxBytes_ += bytes->size();
  outbox_.push_back(std::move(bytes));
  return true;
}

void EventStream::QueueEnd(EventBytes bytes) {
  Hold hold(mutex_);
  if (done_ || closing_) return;
  outboxBytes_ += bytes->size();
  outbox_.push_back(std::move(bytes));
  closing_ = true;
}

void EventStream::Close() {
  Hold hold(mutex_);
  closing_ = true;
}

void EventStream::Flush() {
  // The host copies a write before WriteClient returns: one event is
  // written from the room's own drawing of it, several are gathered here,
  // on the stack as a rule. Either way nothing is made for this viewer.
  char gathered[kGatherBytes];
  for (;;) {
    EventBytes one;
    std::string large;
    std::string_view batch;
    bool finish = false;
    {
      Hold hold(mutex_);
      if (done_ || !started_ || calling_) return;
      if (failed_ || (outbox_.empty() && closing_ && !outstanding_)) {
        done_ = true;
        finish = true;
      } else if (outstanding_ || outbox_.empty()) {
        return;
      } else {
        if (outbox_.size() == 1) {
          one = std::move(outbox_.front());
          batch = *one;
        } else {
          char* at = gathered;
          if (outboxBytes_ > sizeof gathered) {
            large.resize(outboxBytes_);
            at = large.data();
          }
          batch = std::string_view(at, outboxBytes_);
          for (const EventBytes& bytes : outbox_) at = std::copy(bytes->begin(), bytes->end(), at);
        }
        outbox_.clear();  // keeps its room for the next lines
        outboxBytes_ = 0;
        outstanding_ = calling_ = true;
      }
    }
    if (finish) {
      Finish();
      return;
    }
    DWORD size = static_cast<DWORD>(batch.size());
    const bool taken = request_.WriteClient(request_.ConnID, batch.data(), &size, HSE_IO_ASYNC) != FALSE;
    {
      Hold hold(mutex_);
      calling_ = false;
      // Refused: the error completion follows (or came already).
      if (!taken) outstanding_ = false;
      if (!taken && !failed_) return;
    }
  }
}

EventStream::Progress EventStream::WriteProgress() {
  Hold hold(mutex_);
  return {outstanding_, taken_};
}

void EventStream::Finish() {
  hub_.Remove(this);
  DWORD status = HSE_STATUS_SUCCESS;
  // Once the host has taken it (waiting for a completion running meanwhile),
  // no completion runs but the one this may be called from, which holds the
  // stream itself, and none follows.
  if (request_.ServerSupportFunction(request_.ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr) == FALSE) {
    return;
  }
  Abandon();
}

void EventStream::Abandon() {
  std::shared_ptr<EventStream> last;  // released outside the hold, perhaps the stream with it
  Hold hold(mutex_);
  last = std::move(self_);
}

void EventStream::Completed(EXTENSION_CONTROL_BLOCK*, void* context, DWORD, DWORD error) {
  // The stream holds itself until its end is taken, and nothing completes after.
  const std::shared_ptr<EventStream> self = static_cast<EventStream*>(context)->shared_from_this();
  {
    Hold hold(self->mutex_);
    self->outstanding_ = false;
    if (error != 0) self->failed_ = true;
    if (error == 0) ++self->taken_;
  }
  self->Flush();
}

// --- StreamHub ---

StreamHub::~StreamHub() {
  Stop();
  // A host that unloads the room has ended its streams; any left (a host
  // that never ended them) go with it.
  for (const std::shared_ptr<EventStream>& stream : Open()) stream->Abandon();
}

void StreamHub::Add(std::shared_ptr<EventStream> stream) {
  Hold hold(mutex_);
  streams_.push_back(std::move(stream));
  count_.store(streams_.size(), std::memory_order_release);
}

void StreamHub::Remove(const EventStream* stream) {
  std::shared_ptr<EventStream> last;  // released outside the hold
  Hold hold(mutex_);
  auto found = std::find_if(streams_.begin(), streams_.end(),
                            [stream](const std::shared_ptr<EventStream>& s) { return s.get() == stream; });
  if (found == streams_.end()) return;
  last = std::move(*found);
  streams_.erase(found);
  count_.store(streams_.size(), std::memory_order_release);
}

std::vector<std::shared_ptr<EventStream>> StreamHub::Open() const {
  Hold hold(mutex_);
  return streams_;
}

bool StreamHub::empty() const { return count_.load(std::memory_order_acquire) == 0; }

bool StreamHub::Streams(uint64_t stay) const {
  Hold hold(mutex_);
  return std::any_of(streams_.begin(), streams_.end(),
                     [stay](const std::shared_ptr<EventStream>& s) { return s->stay == stay; });
}

bool StreamHub::Shows(uint64_t stay) const {
  if (empty()) return false;
  Hold hold(mutex_);
  return std::any_of(streams_.begin(), streams_.end(),
                     [stay](const std::shared_ptr<EventStream>& s) { return s->stay == stay && !s->ending; });
}

void StreamHub::StartHeartbeat(std::function<void()> beat) {
  if (beat_.count() == 0 || heartbeat_.joinable()) return;
  heartbeat_ = std::thread([this, beat = std::move(beat)] {
    using Steady = std::chrono::steady_clock;
    std::unique_lock lock(stopMutex_);
    Steady::time_point next = Steady::now() + beat_;
    while (!stopWanted_) {
      const Steady::time_point wake = std::min(next, soonest_);
      if (stopped_.wait_until(lock, wake, [&] { return stopWanted_ || soonest_ < wake; })) continue;
      if (Steady::now() >= next) next = Steady::now() + beat_;
      soonest_ = Steady::time_point::max();
      lock.unlock();
      beat();
      lock.lock();
    }
  });
}

void StreamHub::FlushAll() {
  for (const std::shared_ptr<EventStream>& stream : Open()) stream->Flush();
}

void StreamHub::BeatWithin(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(stopMutex_);
    soonest_ = std::min(soonest_, std::chrono::steady_clock::now() + wait);
  }
  stopped_.notify_all();
}

void StreamHub::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopWanted_ = true;
  }
  stopped_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
}

std::unique_ptr<LineReaders> OpenLineReaders(std::chrono::milliseconds beat) {
  return std::make_unique<StreamHub>(beat);
}

StreamHub& CRoomServer::streams() { return static_cast<StreamHub&>(*readers_); }

// --- The room's side ---

void CRoomServer::OStream(CRequestContext& c, std::string_view nick, std::string_view wtorg, std::string_view last) {
  if (DataCheck0(c, nick) != 0) return;
  if (wtorg.size() > kMaxKeyText) {
    c.status = 204;
    return;
  }
  if (closedEnd_) {
    // The host closed the room: its page, and the end.
    c.WriteHeader(kEndOnlyHeader);
    c << *closedEnd_;
    return;
  }
  const int32_t key = DecimalValue(wtorg);
  const StayLookup stay = RegisterStay(nick, key, c.RemoteHost());

  std::string end;
  switch (stay.kind) {
    case StayLookup::Full:
      end = DrawnPage([&](CRequestContext& page) VESK_NO_THREAD_SAFETY_ANALYSIS { WriteRoomFull(page); });
      break;
    case StayLookup::Ended:
      if (!wrongKeyBudget.Take(AddressKey(c.RemoteHost()), clock().ElapsedMilliseconds())) {
        c.status = 204;
        return;
      }
      end = DrawnPage([&](CRequestContext& page) VESK_NO_THREAD_SAFETY_ANALYSIS { WriteStayEnded(page); });
      break;
    case StayLookup::Expelled:
    case StayLookup::Stay:
      if (stay.kind == StayLookup::Expelled || stay.user->status == Expelled) {
        end = DrawnPage([&](CRequestContext& page) VESK_NO_THREAD_SAFETY_ANALYSIS { SendExpelled(page, *stay.user); });
      }
      break;
  }
  if (stay.kind != StayLookup::Stay || !end.empty()) {
    // One event and the end: the page closes its stream on it.
    c.WriteHeader(kEndOnlyHeader);
    c << Utf8FromCp949(FormatEvent("end", end));
    return;
  }

  // The browser's own Last-Event-ID, when the host hands it over, is newer
  // than the one the page put in the address.
  char header[kMaxLastText + 2] = {};
  const uint64_t after =
      c.GetServerVariable("HTTP_LAST_EVENT_ID", header, sizeof header) ? PlaceOf(header) : PlaceOf(last);
  std::vector<std::shared_ptr<EventStream>> same;
  for (std::shared_ptr<EventStream>& open : streams().Open()) {
    if (open->stay == stay.user->stay && !open->ending) same.push_back(std::move(open));
  }
  if (same.size() >= EventStream::kPerStay) {
    same.front()->Close();  // the oldest; written to after the hold
    same.front()->ending = true;
  }
  auto stream =
      std::make_shared<EventStream>(streams(), c.request, stay.user->stay, std::string(nick), key, c.RemoteHost());
  stream->shownSeq = std::min(after, historySeq);
  stream->shownCleared = roomsCleared;
  DrawStreamParts();
  PublishTo(*stream);
  streams().Add(stream);
  streams().StartHeartbeat([this] { BeatStreams(); });
  c.pending = std::move(stream);
}

void CRoomServer::DrawStreamParts() {
  // Each public line once, for every viewer; redrawn only when its row was
  // written since.
  for (size_t row = 0; row < streamRows_.size(); ++row) {
    DrawnLine& drawn = streamRows_[row];
    if (drawn.event && drawn.revision == lines.revisionOf(row)) continue;
    const LineEntry& line = std::as_const(lines)[row];
    drawn.seq = line.seq;
    drawn.revision = lines.revisionOf(row);
    drawn.shown = !line.speaker.empty() || !line.text.empty();
    std::string html;
    AppendPublicLine(html, line);
    drawn.event = RoomEvent("line", html, line.seq);
  }

  std::string list("<p>접속자(");
  list.append(std::to_string(users.Seated())).append("/").append(std::to_string(maxUsers)).append(")</p><ul>");
  for (const UserEntry& user : std::as_const(users).Listed()) {
    const char* mark = MarkOf(user.status);
    if (mark == nullptr) continue;
    list.append("<li>").append(mark);
    AppendEscaped(list, HtmlText{user.nick});
    list.append("</li>");
  }
  list.append("</ul>");
  if (!usersEvent_ || list != usersDrawn_) {
    usersEvent_ = RoomEvent("users", list);
    usersDrawn_ = std::move(list);
    ++usersVersion_;
  }

  std::string title("<font color=");
  AppendEscaped(title, UnquotedAttr{ttcolor});
  title.append("><B>").append(tit).append("</B></font>");
  if (!titleEvent_ || title != titleDrawn_) {
    titleEvent_ = RoomEvent("title", title);
    titleDrawn_ = std::move(title);
    ++titleVersion_;
  }
}

EventBytes CRoomServer::StreamEnd(EventStream& stream) {
  const UserEntry* user = users.FindStay(stream.nick, stream.key, stream.host);
  if (user != nullptr && user->stay == stream.stay && user->status != Left && user->status != Expelled) {
    return nullptr;
  }
  UserEntry* expelled = users.FindExpelledStay(stream.nick, stream.key, stream.host);
  std::string page;
  if (expelled != nullptr && expelled->stay == stream.stay) {
    page = DrawnPage([&](CRequestContext& c) VESK_NO_THREAD_SAFETY_ANALYSIS { SendExpelled(c, *expelled); });
  } else {
    page = DrawnPage([&](CRequestContext& c) VESK_NO_THREAD_SAFETY_ANALYSIS { WriteStayEnded(c); });
  }
  return RoomEvent("end", page);
}

void CRoomServer::PublishTo(EventStream& stream) {
  if (stream.ending) return;
  if (EventBytes end = StreamEnd(stream)) {
    stream.QueueEnd(std::move(end));
    stream.ending = true;
    return;
  }
  bool open = true;
  auto queue = [&](EventBytes bytes) {
    if (open && !stream.Queue(std::move(bytes))) open = false;
  };

  if (stream.shownTitleVersion != titleVersion_) queue(titleEvent_);
  if (stream.shownUsersVersion != usersVersion_) queue(usersEvent_);
  stream.shownTitleVersion = titleVersion_;
  stream.shownUsersVersion = usersVersion_;

  // The lines and the stay's whispers after the last shown, in the order
  // of the history. A place before the ring's oldest line is a gap.
  if (stream.shownCleared != roomsCleared) {
    queue(ClearEvent());
    stream.shownCleared = roomsCleared;
  }
  const uint64_t after = stream.shownSeq;
  // The lines removed since it was last told that it may show, each drawn
  // once for every stream.
  const uint64_t firstRemoval = linesRemoved > kRemovalsKept
                                    ? std::max(stream.shownRemovals, linesRemoved - kRemovalsKept)
                                    : stream.shownRemovals;
  for (uint64_t removal = firstRemoval; removal < linesRemoved; ++removal) {
    const uint64_t seq = removedLines[removal % kRemovalsKept];
    if (seq > after) continue;
    DrawnRemoval& drawn = streamRemovals_[removal % kRemovalsKept];
    if (!drawn.event || drawn.seq != seq) drawn = DrawnRemoval{seq, Shared(FormatEvent("remove", std::to_string(seq)))};
    queue(drawn.event);
  }
  stream.shownRemovals = linesRemoved;
  if (after != 0 && after < historySeq && after + 1 < lines.FromOldest(1).seq) queue(GapEvent());
  // The viewer's ignore list, once anyone in the room keeps one.
  const UserEntry* viewer = someoneIgnores ? users.FindStay(stream.nick, stream.key, stream.host) : nullptr;
  if (viewer != nullptr && (viewer->stay != stream.stay || viewer->ignored.empty())) viewer = nullptr;
  // Nothing new: nothing to gather (most streams at most changes).
  std::vector<std::pair<uint64_t, EventBytes>>& news = streamNews_;
  news.clear();
  for (size_t row = 0; row < streamRows_.size(); ++row) {
    const DrawnLine& drawn = streamRows_[row];
    if (!drawn.shown || drawn.seq <= after) continue;
    if (viewer != nullptr && viewer->Ignores(std::as_const(lines)[row])) continue;
    news.emplace_back(drawn.seq, drawn.event);
  }
  std::array<size_t, kWhisperRows> received;
  size_t receivedCount = 0;
  for (int32_t i = 0; i < kWhisperRows && after < historySeq; ++i) {
    const LineEntry& whisper = whispers.FromNewest(i);
    if (whisper.counter <= 0 || whisper.seq <= after) continue;
    if (whisper.target == stream.nick && whisper.targetStay == stream.stay && whisper.speaker.empty()) {
      // The room's own whisper is a script of its own text (an attack): the
      // frame runs it where it draws it, the live page as a page action.
      news.emplace_back(whisper.seq, RoomEvent("action", whisper.text));
      continue;
    }
    const bool toStay = whisper.target == stream.nick && whisper.targetStay == stream.stay;
    if (!toStay && !(whisper.speaker == stream.nick && whisper.speakerStay == stream.stay)) continue;
    if (toStay && viewer != nullptr && viewer->Ignores(whisper.speaker)) continue;
    const size_t row = whispers.IndexFromNewest(i);
    if (toStay && !whisper.shown) received[receivedCount++] = row;
    // Drawn once for the reader's streams (its tabs), once for the speaker's.
    DrawnWhisper& drawn = streamWhispers_[row];
    if (drawn.seq != whisper.seq || drawn.revision != whispers.revisionOf(row)) {
      drawn = DrawnWhisper{whisper.seq, whispers.revisionOf(row), nullptr, nullptr};
    }
    EventBytes& event = toStay ? drawn.toTarget : drawn.toSpeaker;
    if (!event) {
      std::string html("<font color=");
      AppendEscaped(html, UnquotedAttr{whisper.color});
      html.append(">");
      AppendEscaped(html, HtmlText{whisper.speaker});
      if (toStay) {
        html.append("(귓속말) : ");
      } else {
        html.append("(");
        AppendEscaped(html, HtmlText{whisper.target});
        html.append(") : ");
      }
      html.append(whisper.text).append("</font>");
      event = RoomEvent("line", html, whisper.seq);
    }
    news.emplace_back(whisper.seq, event);
  }
  std::sort(news.begin(), news.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [seq, bytes] : news) queue(std::move(bytes));
  news.clear();
  stream.shownSeq = historySeq;
  // The reader has them now; from now on they age (room/posting.cpp).
  if (open) {
    for (size_t r = 0; r < receivedCount; ++r) whispers[received[r]].shown = true;
  }

  // Page actions for the stay, each delivered once, as the frame does.
  for (size_t row = 0; row < static_cast<size_t>(kActionRows); ++row) {
    const LineEntry& action = std::as_const(actions)[row];
    if (action.counter <= 0 || action.target != stream.nick || action.targetStay != stream.stay) continue;
    queue(RoomEvent("action", action.text));
    actions[row].counter = 0;
  }
  if (!open) stream.ending = true;
}

void CRoomServer::HideFromStreams(uint64_t stay, std::string_view nick) {
  if (streams().empty()) return;
  for (const std::shared_ptr<EventStream>& stream : streams().Open()) {
    if (stream->stay != stay || stream->ending) continue;
    const auto drop = [&](uint64_t seq) {
      if (seq != 0 && seq <= stream->shownSeq && !stream->Queue(Shared(FormatEvent("remove", std::to_string(seq))))) {
        stream->ending = true;
      }
    };
    for (const LineEntry& line : std::as_const(lines).used()) {
      if (line.writer == nick || (!line.speaker.empty() && line.speaker == nick)) drop(line.seq);
    }
    for (const LineEntry& whisper : std::as_const(whispers).used()) {
      if (whisper.speaker == nick && whisper.target == stream->nick && whisper.targetStay == stay) drop(whisper.seq);
    }
  }
}

void CRoomServer::PublishChanges() {
  seats.Report(users);
  if (streams().empty()) return;
  const std::vector<std::shared_ptr<EventStream>> open = streams().Open();
  // An expulsion shown to its stay posts a line the others are then given.
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = historySeq;
    DrawStreamParts();
    for (const std::shared_ptr<EventStream>& stream : open) PublishTo(*stream);
    if (historySeq == before) break;
  }
}

DWORD CRoomServer::CloseRoom(EXTENSION_CONTROL_BLOCK& request) {
  if (request.lpbData == nullptr || request.cbAvailable != request.cbTotalBytes) {
    request.dwHttpStatusCode = 400;
    return HSE_STATUS_ERROR;
  }
  const EventBytes end =
      RoomEvent("end", std::string_view(reinterpret_cast<const char*>(request.lpbData), request.cbAvailable));
  {
    RoomHold hold(roomLock);
    closedEnd_ = end;
    for (const std::shared_ptr<EventStream>& stream : streams().Open()) {
      if (stream->ending) continue;
      stream->QueueEnd(end);
      stream->ending = true;
    }
  }
  streams().FlushAll();
  request.dwHttpStatusCode = 200;
  return HSE_STATUS_SUCCESS;
}

void CRoomServer::DeliverChanges() {
  if (!streams().empty()) streams().FlushAll();
}

void CRoomServer::BeatStreams() {
  {
    RoomHold hold(roomLock);
    const int64_t now = clock().ElapsedMinutes();
    for (const std::shared_ptr<EventStream>& stream : streams().Open()) {
      if (stream->ending) continue;
      UserEntry* user = users.FindStay(stream->nick, stream->key, stream->host);
      // A reader whose socket took nothing since the last beat shows no one.
      const EventStream::Progress progress = stream->WriteProgress();
      const bool stalled =
          progress.outstanding && stream->beatProgress.outstanding && progress.taken == stream->beatProgress.taken;
      // A stream written to since the last beat (more than its comment)
      // needs no comment to stay open.
      const bool written = progress.taken > stream->beatProgress.taken + (stream->beatCommented ? 1 : 0);
      stream->beatProgress = progress;
      if (!stalled && user != nullptr && user->stay == stream->stay) users.Seen(*user, now);
      stream->beatCommented = !written;
      if (!written && !stream->Queue(BeatComment())) stream->ending = true;
    }
    ReapIdle();
    PublishChanges();
  }
  streams().FlushAll();
}

void CRoomServer::AskStreamReaders() {
  if (streams().empty()) return;
  const int64_t now = clock().ElapsedMilliseconds();
  for (const std::shared_ptr<EventStream>& stream : streams().Open()) {
    if (stream->ending) continue;
    const UserEntry* user = users.FindStay(stream->nick, stream->key, stream->host);
    if (user == nullptr || user->stay != stream->stay ||
        now - user->lastRequest < EventStream::kReaderCheckMilliseconds) {
      continue;
    }
    stream->QueueEnd(CheckEvent());  // written after the hold
    stream->ending = true;
  }
}

}  // namespace vesk
