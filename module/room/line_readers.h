// The readers of the room's lines as they come: the live pages' event
// streams, which pages/event_stream.h implements. The room itself asks them
// only what is here; drawing its changes and queueing them for each reader
// are the pages' part (PublishChanges).
#ifndef VESK_ROOM_LINE_READERS_H
#define VESK_ROOM_LINE_READERS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk {

// An event in its wire form, shared by every reader it goes to.
using EventBytes = std::shared_ptr<const std::string>;

class LineReaders {
 public:
  virtual ~LineReaders() = default;

  // Whether no reader is open; every request asks, so it takes no lock.
  virtual bool empty() const = 0;
  // Whether an open reader that is not ending shows the stay. Under the
  // room lock.
  virtual bool Shows(uint64_t stay) const = 0;
  // Hands every reader what was queued for it; never under the room lock.
  virtual void FlushAll() = 0;
  // Starts the heartbeat thread, once, unless the beat period is 0; beat
  // runs every period, and when BeatWithin asks for it sooner, until Stop.
  // Under the room lock.
  virtual void StartHeartbeat(std::function<void()> beat) = 0;
  // Brings the next beat forward to within wait (a stay's leave coming
  // due); without a heartbeat nothing. Under the room lock.
  virtual void BeatWithin(std::chrono::milliseconds wait) = 0;
  // Stops and joins the heartbeat; before the room it reads is destroyed.
  virtual void Stop() = 0;
};

// The room's readers with the heartbeat period beat (pages/event_stream.cpp).
std::unique_ptr<LineReaders> OpenLineReaders(std::chrono::milliseconds beat);

}  // namespace vesk

#endif  // VESK_ROOM_LINE_READERS_H
