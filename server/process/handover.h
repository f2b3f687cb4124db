// A handover to a new process (SIGUSR2): the running server starts the
// program file as it now is on disk, with the same command line, and the
// two talk over a unix socket the new one inherits (its number in
// VESK_HANDOVER_FD):
//
//   old -> new  the listening sockets, at once (SCM_RIGHTS)
//   new -> old  loaded: the rooms it serves, by name, none yet restored
//   old -> new  the rooms' saved states, in a sealed memfd, once the old
//               one has stopped accepting and finished every request
//   new -> old  ready: it restored them and accepts; or failed, and why
//
// The listening sockets stay open all along, so the kernel queues the
// connections that come while neither process accepts. A new process that
// exits, says it failed, or stays silent too long is given up and the old
// one serves on.
#ifndef VESK_SERVER_HANDOVER_H
#define VESK_SERVER_HANDOVER_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/socket_fd.h"

namespace vesk::server {

inline constexpr const char* kHandoverVariable = "VESK_HANDOVER_FD";

// One room's state as its module saved it; `name` is "" for the lone room.
struct SavedRoom {
  std::string name;
  std::string state;
};

// The new process, as the one handing over sees it.
class Successor {
 public:
  // Starts `program` with `args` (argv[0] first) and sends it `listening`.
  // Null, with `error`, when it cannot be started.
  static std::unique_ptr<Successor> Start(const std::string& program, const std::vector<std::string>& args,
                                          std::span<const int> listening, std::string& error);
  ~Successor();
  Successor(const Successor&) = delete;
  Successor& operator=(const Successor&) = delete;

  pid_t pid() const { return pid_; }
  // Until it has loaded its rooms: the names of those it serves. False,
  // with `error`, when it exits, fails or takes longer than `timeout`.
  bool WaitLoaded(std::chrono::milliseconds timeout, std::vector<std::string>& rooms, std::string& error);
  bool SendRooms(const std::vector<SavedRoom>& rooms, std::string& error);
  // Until it accepts, having restored the rooms.
  bool WaitReady(std::chrono::milliseconds timeout, std::string& error);
  // Ends a process given up (killed if it still runs) and reaps it.
  void Abandon();
  // The new process serves: it is let run on its own (the destructor
  // would end it).
  void LetRun();

 private:
  Successor(pid_t pid, SocketFd control) : pid_(pid), control_(std::move(control)) {}
  // The next message, or nullopt with `error` (it says why it failed, ends
  // or is silent).
  std::optional<std::string> Receive(std::chrono::milliseconds timeout, std::string& error);

  pid_t pid_;
  SocketFd control_;
  bool reaped_ = false;
};

// The process that started this one to take over, as the new one sees it.
class Predecessor {
 public:
  // Null when this process was started normally; otherwise the old one's
  // listening sockets are received at once. Null with `error` when the
  // variable is there but the old one cannot be heard.
  static std::unique_ptr<Predecessor> FromEnvironment(std::string& error);

  std::vector<SocketFd> TakeListening() { return std::move(listening_); }
  // The rooms are loaded: `rooms` names them.
  bool SendLoaded(std::span<const std::string> rooms, std::string& error);
  // The saved rooms, once the old process has stopped serving; their
  // states are views into a mapping this object keeps.
  struct Room {
    std::string_view name;
    std::string_view state;
  };
  std::optional<std::vector<Room>> ReceiveRooms(std::chrono::milliseconds timeout, std::string& error);
  void SendReady();
  void SendFailed(std::string_view reason);
  ~Predecessor();

 private:
  explicit Predecessor(SocketFd control) : control_(std::move(control)) {}

  SocketFd control_;
  std::vector<SocketFd> listening_;
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
};

// The program file this process runs, as the path now names it (a file
// replaced since, by an upgrade, is the new one).
std::string OwnProgramPath();

}  // namespace vesk::server

#endif  // VESK_SERVER_HANDOVER_H
