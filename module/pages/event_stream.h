// The room's event stream: OStream?nick=&wtorg=&last=, bound to a stay
// exactly as the message frame is (nickname, key and the caller's address).
// It is the live page's one connection to the room: text/event-stream,
// UTF-8 (the room's CP949 is converted once per drawn event). last is the
// id of the last line the page shows (empty: none); the browser's own
// Last-Event-ID header wins when the host hands it over (HTTP_LAST_EVENT_ID).
// A stay keeps at most kPerStay streams; one more ends the oldest.
//
// Events, each ended by a blank line:
//   id: N / event: line / data: HTML   one line as the viewer's frame
//        shows it: a public line, or a whisper to or from the stay. N is
//        the line's place in the room's history (public lines and whispers
//        count alike), so Last-Event-ID: N on a reconnect replays what the
//        rings still hold after N and nothing twice.
//   event: gap / data: 1               before a replay, when lines after
//        the last id have already left the ring.
//   event: clear / data: 1             the lines were emptied; the page
//        empties its own before the lines that follow.
//   event: remove / data: N            the line (or whisper) of id N is
//        gone: a room master removed it, or the stay ignores its writer.
//        Told of a line the page may show; a reconnect is told again of
//        the newest removals up to its last id.
//   event: users / data: HTML          the user list, whole, when it changes.
//   event: title / data: HTML          the room's title, when it changes.
//   event: action / data: HTML         a page action for the stay (its
//        script, as the frame runs it), delivered once; also the room's
//        own whisper to the stay (an attack's script), in its line's place.
//   event: end / data: HTML            the expelled, ended-stay or full-room
//        page, or the host's page of a room it closed; the stream ends
//        after it, and a reconnect of that stay gets the same single event
//        at once, so the page closes its stream.
//   event: check / data: 1             the room is full and this stay was
//        seen only through its streams for kReaderCheckMilliseconds; the
//        stream ends after it, and the page reconnects once its tab is
//        shown. A stay whose page does not is reaped as an idle one.
//   ": " comments every 15 s keep proxies from closing an idle stream (one
//        that was written to since the beat before needs none); each beat
//        also counts as a frame load for the stay's idle time, unless the
//        stream's last write has not been taken since the beat before (a
//        reader that reads nothing keeps no stay).
// A caller whose address keeps naming no stay (a guesser of keys) gets 204
// No Content, on which a browser's EventSource stops for good.
//
// Drawing and queueing happen under the room lock; writing to the host
// never does. Each stream has a bounded outbox: a viewer that falls further
// behind is ended without an end event, and its page reconnects and
// replays. Lock order: room lock, then the hub's, then a stream's; a host
// completion takes no room lock. A started stream holds itself until its
// end has returned from the host, after which no completion of it runs.
#ifndef VESK_PAGES_EVENT_STREAM_H
#define VESK_PAGES_EVENT_STREAM_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/extension.h"
#include "host/mutex.h"
#include "host/request_context.h"
#include "host/thread_safety.h"
#include "room/line_readers.h"

namespace vesk {

class StreamHub;

// One event in the stream's wire form; text is UTF-8. id 0: none.
std::string FormatEvent(std::string_view name, std::string_view data, uint64_t id = 0);

// CP949 to UTF-8; a byte that is no CP949 character becomes U+FFFD.
std::string Utf8FromCp949(std::string_view text);

// One open stream of a stay.
class EventStream : public CPendingResponse, public std::enable_shared_from_this<EventStream> {
 public:
  static constexpr size_t kOutboxLimit = 64 * 1024;
  // A write of several events up to this size is gathered on the stack.
  static constexpr size_t kGatherBytes = 8 * 1024;
  // Open streams of one stay (its tabs, and a reload's old stream not yet
  // gone); a further one ends the oldest.
  static constexpr size_t kPerStay = 3;
  // A stay with no request of its own (a frame, a post, a stream opened;
  // the live page loads its frame once a minute while it is shown) for
  // this long is asked whether anyone reads it when the room is full.
  static constexpr int64_t kReaderCheckMilliseconds = 5 * 60 * 1000;

  EventStream(StreamHub& hub, EXTENSION_CONTROL_BLOCK& request, uint64_t stay, std::string nick, int32_t key,
              std::string host)
      : stay(stay), nick(std::move(nick)), key(key), host(std::move(host)), hub_(hub), request_(request) {}

  // Sends the header, registers the completion and writes what is queued.
  DWORD Start(EXTENSION_CONTROL_BLOCK& request) override;
  // Queues an event; past the outbox's limit the stream is ended instead,
  // and false is answered.
  bool Queue(EventBytes bytes);
  // Queues the last event; the stream ends once it is written.
  void QueueEnd(EventBytes bytes);
  // Ends the stream once what is queued is written, with no end event: a
  // page still reading it reconnects.
  void Close();
  // Writes what is queued unless a write is outstanding. Never under the
  // room lock.
  void Flush();
  // Whether a write is outstanding, and how many the host has taken.
  struct Progress {
    bool outstanding;
    uint64_t taken;
  };
  Progress WriteProgress();
  // Lets go of its hold on itself: the room goes, and no host will end it.
  void Abandon();

  // The stay it shows; fixed.
  const uint64_t stay;
  const std::string nick;
  const int32_t key;
  const std::string host;

  // The room's side, under the room lock: the newest place in the history
  // it has been given, the user list and title it has, and whether it is
  // ending (nothing more is given to it).
  uint64_t shownSeq = 0;
  uint64_t shownUsersVersion = 0;
  uint64_t shownTitleVersion = 0;
  uint64_t shownCleared = 0;
  uint64_t shownRemovals = 0;  // CRoomServer::linesRemoved it has been told of
  bool ending = false;
  // The write progress at the last heartbeat, and whether it queued a
  // comment (one write of what the next beat sees taken).
  Progress beatProgress{false, 0};
  bool beatCommented = false;

 private:
  static void Completed(EXTENSION_CONTROL_BLOCK* request, void* context, DWORD bytes, DWORD error);
  void Finish();  // the one HSE_REQ_DONE_WITH_SESSION; no lock held

  StreamHub& hub_;
  EXTENSION_CONTROL_BLOCK& request_;
  Mutex mutex_;
  // A vector, not a deque: an idle stream's outbox holds no block.
  std::vector<EventBytes> outbox_ VESK_GUARDED_BY(mutex_);
  size_t outboxBytes_ VESK_GUARDED_BY(mutex_) = 0;
  bool started_ VESK_GUARDED_BY(mutex_) = false;
  bool calling_ VESK_GUARDED_BY(mutex_) = false;      // inside WriteClient
  bool outstanding_ VESK_GUARDED_BY(mutex_) = false;  // a write awaits its completion
  bool closing_ VESK_GUARDED_BY(mutex_) = false;      // end once the outbox is written
  bool failed_ VESK_GUARDED_BY(mutex_) = false;       // the error completion came
  bool done_ VESK_GUARDED_BY(mutex_) = false;
  uint64_t taken_ VESK_GUARDED_BY(mutex_) = 0;  // writes completed
  // Itself, from Start until the host has taken its end: a completion may
  // come after everyone else has let go of it.
  std::shared_ptr<EventStream> self_ VESK_GUARDED_BY(mutex_);
};

// The room's open streams and the heartbeat that keeps them open: the
// room's line readers (room/line_readers.h).
class StreamHub final : public LineReaders {
 public:
  explicit StreamHub(std::chrono::milliseconds beat) : beat_(beat) {}
  ~StreamHub() override;
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  void Add(std::shared_ptr<EventStream> stream);
  void Remove(const EventStream* stream);
  std::vector<std::shared_ptr<EventStream>> Open() const;
  // Whether a stream of the stay is open.
  bool Streams(uint64_t stay) const;

  bool empty() const override;
  bool Shows(uint64_t stay) const override;
  void FlushAll() override;
  void StartHeartbeat(std::function<void()> beat) override;
  void BeatWithin(std::chrono::milliseconds wait) override;
  void Stop() override;

 private:
  mutable Mutex mutex_;
  std::vector<std::shared_ptr<EventStream>> streams_ VESK_GUARDED_BY(mutex_);
  // streams_.size(), written under mutex_: every request asks whether any
  // stream is open, and most rooms have none, so that answer takes no lock.
  std::atomic<size_t> count_{0};
  const std::chrono::milliseconds beat_;
  std::thread heartbeat_;
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopWanted_ = false;
  std::chrono::steady_clock::time_point soonest_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace vesk

#endif  // VESK_PAGES_EVENT_STREAM_H
