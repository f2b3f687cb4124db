// vesk-server: loads the chat module, serves it at /vesk.dll and the static
// site beside it (or, with --rooms, one instance of it per room at /NAME/
// and the chat directory at /), on --threads threads, until SIGINT or
// SIGTERM; SIGHUP reopens the access log and reads the rooms file again.
// Exit
// status: 0 after a clean stop, 1 when it cannot start, 2 for a bad
// command line.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/room_facts.h"
#include "connection_registry.h"
#include "listener.h"
#include "log.h"
#include "module_host.h"
#include "options.h"
#include "room_directory.h"
#include "room_gate.h"
#include "room_watch.h"
#include "rooms.h"
#include "rooms_file.h"
#include "ascii.h"
#include "request_handler.h"
#include "rooms_file.h"
#include "session.h"
#include "static_files.h"
#include "status.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace vesk::server;

// Requests in flight get this long to finish after a stop signal.
constexpr auto kStopGrace = std::chrono::seconds(30);
// Descriptors kept for stdio, the access log, the module and the site's
// loading; and what each thread's loop and listener take.
constexpr rlim_t kSpareDescriptors = 16;
constexpr rlim_t kDescriptorsPerThread = 4;
// Below this the server would serve nobody well: it does not start.
constexpr rlim_t kFewestConnections = 16;
// Memory freed by this many connections, once they close, goes back to
// the system; checked this often (a check that finds nothing to do costs
// nothing).
constexpr size_t kTrimAfter = 64;
constexpr auto kTrimCheck = std::chrono::milliseconds(250);

std::filesystem::path ExecutableDir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

// `wanted` connections, or as many as descriptors allow once the threads
// and `rooms` rooms (each holds its copy of the module open) have theirs:
// the soft limit is raised towards the hard one first. 0, with `error`,
// when too few are left to serve.
size_t ConnectionCap(size_t wanted, unsigned threads, size_t rooms, std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t fixed = kSpareDescriptors + kDescriptorsPerThread * threads + rooms;
  const rlim_t needed = wanted + fixed;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  const std::string have = "only " + std::to_string(limit.rlim_cur) + " file descriptors";
  if (limit.rlim_cur < fixed + kFewestConnections) {
    const std::string roomsToo = rooms > 0 ? ", " + std::to_string(rooms) + " rooms" : "";
    error = have + ": " + std::to_string(threads) + " threads" + roomsToo + " and the server take " +
            std::to_string(fixed) + ", which leaves fewer than " + std::to_string(kFewestConnections) +
            " connections; raise the limit (ulimit -n) or lower --threads";
    return 0;
  }
  const size_t cap = limit.rlim_cur - fixed;
  LogError(have + ": at most " + std::to_string(cap) + " connections");
  return cap;
}

// SIGHUP reopens the access log's file, for log rotation.
void ReopenLog() {
  std::string error;
  if (!ReopenAccessLog(error)) LogError(error);
}

// The signals the server acts on, taken by one thread with sigwait rather
// than by a handler: every thread blocks them, so none is interrupted.
sigset_t HandledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, number);
  return handled;
}

// Takes the stop signals from the first instant: until the server serves,
// a stop ends the start at once (a module or settings file that hangs the
// load cannot hold it), and a SIGHUP waits to be acted on once it serves;
// then they go to `serve`'s loop.
class SignalTaker {
 public:
  SignalTaker() : thread_([this] { Run(); }) {}
  ~SignalTaker() { Finish(); }
  // No signal is taken after this: call it before the loop `Serve` named
  // goes away.
  void Finish() {
    if (!thread_.joinable()) return;
    ended_.store(true);
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }
  // REQUIRES: called once, before `io` runs. `onStop` runs in `io`'s
  // loop; `onHangup` on the signal thread, one at a time.
  void Serve(net::io_context& io, std::function<void()> onStop, std::function<void()> onHangup) {
    onStop_ = std::move(onStop);
    onHangup_ = std::move(onHangup);
    io_.store(&io, std::memory_order_release);
    // One that came while starting: the signal thread acts on it, as on a
    // new one (unless it saw this one serve already and took it itself).
    if (hangupWaits_.exchange(false)) pthread_kill(thread_.native_handle(), SIGHUP);
  }

 private:
  void Run() {
    const sigset_t handled = HandledSignals();
    for (;;) {
      int number = 0;
      if (sigwait(&handled, &number) != 0) continue;
      if (ended_.load()) return;
      net::io_context* io = io_.load(std::memory_order_acquire);
      if (io == nullptr && number == SIGHUP) {
        hangupWaits_.store(true);
        // Serve came meanwhile: whichever takes the flag acts on it.
        if (io_.load(std::memory_order_acquire) == nullptr || !hangupWaits_.exchange(false)) continue;
        io = io_.load(std::memory_order_acquire);
      }
      if (io == nullptr) {
        constexpr std::string_view kStopped = "vesk-server stopped while starting\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, kStopped.data(), kStopped.size());
        std::_Exit(0);
      }
      if (number == SIGHUP) {
        onHangup_();
      } else {
        net::post(*io, onStop_);
      }
    }
  }

  std::atomic<net::io_context*> io_{nullptr};
  std::atomic<bool> hangupWaits_{false};  // a SIGHUP came before Serve
  std::function<void()> onStop_;
  std::function<void()> onHangup_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

std::string UrlOf(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine commandLine = ParseCommandLine(argc, argv, ExecutableDir(argv[0]));
  switch (commandLine.action) {
    case CommandLine::Action::Help:
    case CommandLine::Action::Version:
      std::cout << commandLine.text;
      return 0;
    case CommandLine::Action::Error:
      std::cerr << "vesk-server: " << commandLine.text << "\n";
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  const ServerOptions& options = commandLine.options;
  // A bad rooms file is the operator's error, as a bad flag is.
  if (!options.rooms.empty()) {
    std::string roomsError;
    const RoomLimits defaults{options.capacity, options.floodLines, options.staysPerAddress, options.passwordTries};
    const std::optional<RoomsFile> file = ReadRoomsFile(options.rooms, defaults, roomsError, options.server);
    if (!file) {
      std::cerr << "vesk-server: " << roomsError << "\n";
      return 2;
    }
    if (!file->servers.empty() && options.server.empty()) {
      std::string names;
      for (const ServerSettings& server : file->servers) names += (names.empty() ? "" : ", ") + server.name;
      std::cerr << "vesk-server: " << options.rooms.string()
                << ": the file has server lines: say which server this is (--server NAME; the servers are "
                << names << ")\n";
      return 2;
    }
    for (const ServerSettings& server : file->servers) {
      boost::system::error_code ec;
      net::ip::make_address(server.host, ec);
      if (EqualsIgnoreCase(server.name, options.server) && !options.bindGiven && ec) {
        std::cerr << "vesk-server: " << options.rooms.string() << ": server " << server.name << ": " << server.host
                  << " is a host name: give the address to listen on with --bind\n";
        return 2;
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that all of them inherit it.
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  SignalTaker signals;

  std::string error;
  const RoomLimits defaultLimits{options.capacity, options.floodLines, options.staysPerAddress, options.passwordTries};
  std::optional<RoomsFile> roomsFile;
  if (!options.rooms.empty()) {
    roomsFile = ReadRoomsFile(options.rooms, defaultLimits, error, options.server);
    if (!roomsFile) {
      std::cerr << "vesk-server: " << error << "\n";
      return 2;
    }
  }
  // Each room's private copy of the module keeps a descriptor open.
  const size_t roomCount = roomsFile ? roomsFile->rooms.size() : 0;
  const size_t cap = ConnectionCap(options.maxConnections, options.threads, roomCount, error);
  if (cap == 0) {
    LogError(error);
    return 1;
  }
  std::optional<StaticSite> site = StaticSite::Load(options.site, error);
  if (!site) {
    LogError(error);
    return 1;
  }
  // Loading constructs the room, which reads pendaro.cfg from the working
  // directory and its limits from these variables. Still one thread here:
  // every variable is set now, so that later loads only change values.
  const std::pair<const char*, int64_t> roomLimits[] = {
      {VESK_CAPACITY_VARIABLE, options.capacity},
      {VESK_FLOOD_LINES_VARIABLE, options.floodLines},
      {VESK_FLOOD_SECONDS_VARIABLE, options.floodSeconds},
      {VESK_ROOM_LINES_VARIABLE, options.roomLines},
      {VESK_STAYS_PER_ADDRESS_VARIABLE, options.staysPerAddress},
      {VESK_PASSWORD_TRIES_VARIABLE, options.passwordTries},
      {VESK_PASSWORD_WINDOW_VARIABLE, options.passwordWindow},
  };
  for (const auto& [name, value] : roomLimits) setenv(name, std::to_string(value).c_str(), 1);
  std::string imageHosts;
  for (const std::string& host : options.imageHosts) imageHosts += (imageHosts.empty() ? "" : " ") + host;
  setenv(VESK_IMAGE_HOSTS_VARIABLE, imageHosts.c_str(), 1);
  // A site's rooms without first lines of their own take the site's,
  // beside the rooms file; the lone room has its own or the notes.
  if (roomsFile) {
    std::error_code ec;
    const std::filesystem::path siteLines =
        std::filesystem::absolute(roomsFile->path, ec).lexically_normal().parent_path() / "first-lines.txt";
    setenv(VESK_SITE_FIRST_LINES_VARIABLE, siteLines.c_str(), 1);
  } else {
    unsetenv(VESK_SITE_FIRST_LINES_VARIABLE);
  }
  std::shared_ptr<const RoomTable> firstRooms;
  if (roomsFile) {
    std::vector<std::string> notes;
    firstRooms = LoadRooms(*roomsFile, nullptr, options.module, error, notes);
    if (!firstRooms) {
      LogError(error);
      return 1;
    }
    std::cout << "vesk-server: " << roomCount << (roomCount == 1 ? " room" : " rooms") << " from "
              << roomsFile->path.string() << std::endl;
  } else {
    std::unique_ptr<ExtensionModule> module = ExtensionModule::Load(options.module.string(), error);
    if (!module) {
      LogError(error);
      return 1;
    }
    std::error_code ec;
    ReportSettings(*module, std::filesystem::current_path(ec), {});
    firstRooms = RoomTable::Lone(std::move(module));
  }
  // Declared before the loops, so every session is gone before a module
  // is unloaded.
  RoomSet rooms(std::move(firstRooms));
  RoomGate::SetShare(options.threads);
  std::vector<CallingThread> calling(options.threads);
  std::optional<DirectoryCache> directory;
  if (roomsFile) directory.emplace();
  if (options.accessLog && !OpenAccessLog(options.accessLogFile, error)) {
    LogError(error);
    return 1;
  }
  ConfigureStatus({.fromAnywhere = options.statusFromAnywhere});

  const ServerContext context{*site, rooms, directory ? &*directory : nullptr, options.trustedProxies,
                              options.allowedOrigins};
  const ConnectionSettings settings{options.maxBody, options.readTimeout, options.accessLog,
                                    options.pendingIdleLimit};
  ConnectionRegistry registry(cap, options.threads, options.maxStreams, options.maxStreamsPerAddress);
  AddressLimits limits(options.maxConnectionsPerAddress, options.trustedProxies);

  // One io_context per thread, each run by its thread alone and each with
  // a listener of its own: a connection stays on the thread it is placed
  // on, the listener's own unless that one has more than its share. The
  // first also acts on the signals.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // A socket is touched by its own thread only, so its operations take no
  // lock; other threads only post, and the scheduler keeps its lock.
  std::vector<net::io_context*> loops;
  for (unsigned i = 0; i < options.threads; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    loops.push_back(contexts.back().get());
  }
  net::io_context& first = *contexts.front();
  // Workers without connections keep running until the stop.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  for (auto& io : contexts) keepRunning.push_back(net::make_work_guard(*io));

  net::steady_timer grace(first);
  net::steady_timer trim(first);

  // The first listener settles the port (--port 0 picks one); the others
  // share it.
  tcp::endpoint endpoint(options.bind, options.port);
  if (roomsFile && !options.server.empty()) {
    const auto self = std::find_if(roomsFile->servers.begin(), roomsFile->servers.end(), [&](const ServerSettings& s) {
      return EqualsIgnoreCase(s.name, options.server);
    });
    if (!options.bindGiven) {
      boost::system::error_code ec;
      endpoint.address(net::ip::make_address(self->host, ec));  // checked at the start
    }
    if (!options.portGiven) endpoint.port(self->port);
  }
  const bool shared = contexts.size() > 1;
  std::vector<std::shared_ptr<Listener>> listeners;
  for (size_t i = 0; i < loops.size(); ++i) {
    boost::beast::error_code ec;
    listeners.push_back(std::make_shared<Listener>(loops, i, context, settings, registry, limits, endpoint, shared,
                                                   listeners.empty(), ec));
    if (ec) {
      LogError("cannot listen on " + UrlOf(endpoint) + ": " + ec.message());
      return 1;
    }
    if (listeners.size() == 1) endpoint = listeners.front()->LocalEndpoint();
  }
  for (auto& listener : listeners) listener->Run();
  std::cout << "vesk-server listening on " << UrlOf(endpoint) << std::endl;

  // First signal: stop accepting and let the requests in flight finish;
  // a second one, or the grace period running out, stops at once.
  auto stopNow = [&] {
    for (auto& io : contexts) io->stop();
  };
  bool stopping = false;
  auto onStop = [&] {
    if (stopping) return stopNow();
    stopping = true;
    for (auto& listener : listeners) listener->Stop();
    grace.expires_after(kStopGrace);
    grace.async_wait([&](boost::beast::error_code expired) {
      if (!expired) stopNow();
    });
    registry.StopAll([&] {
      net::post(first, [&] {
        grace.cancel();
        trim.cancel();
        keepRunning.clear();
      });
    });
  };

  // Glibc keeps what a burst of connections freed for the next one; after
  // a large one it is handed back.
  std::function<void()> trimAfterBursts = [&] {
    trim.expires_after(kTrimCheck);
    trim.async_wait([&](boost::beast::error_code ec) {
      if (ec || stopping) return;
      if (registry.TakePeak() >= registry.Count() + kTrimAfter) malloc_trim(0);
      trimAfterBursts();
    });
  };
  trimAfterBursts();
  // SIGHUP: the access log is opened again, and the rooms file read again.
  auto onHangup = [&] {
    ReopenLog();
    if (!roomsFile) return;
    std::string error;
    std::optional<RoomsFile> next = ReadRoomsFile(options.rooms, defaultLimits, error, options.server);
    std::shared_ptr<const RoomTable> table;
    std::vector<std::string> notes;
    if (next) {
      // The rooms added take descriptors kept for connections unless the
      // limit can grow: counted first, with the old rooms still loaded.
      const std::shared_ptr<const RoomTable> running = rooms.Newest();
      size_t loaded = running->entries().size();
      for (const RoomSettings& room : next->rooms) loaded += running->Find(room.name) == nullptr ? 1 : 0;
      const size_t cap = ConnectionCap(options.maxConnections, options.threads, loaded, error);
      if (cap > 0) registry.SetCapacity(cap);
      if (cap > 0) table = LoadRooms(*next, running.get(), options.module, error, notes);
    }
    if (!table) {
      LogError("the rooms stay as they were: " + error);
      return;
    }
    for (const std::string& note : notes) std::cout << "vesk-server: " << note << std::endl;
    // Held here until they are told they close.
    std::vector<std::shared_ptr<const Room>> removed;
    for (const RoomTable::Entry& entry : rooms.Newest()->entries()) {
      if (table->Find(entry.room->settings.name) != entry.room.get()) removed.push_back(entry.room);
    }
    rooms.Replace(std::move(table));
    directory->Invalidate();
    // Threads with nothing to serve let the old table go now, so that a
    // removed room is unloaded after its last request.
    for (auto& io : contexts) net::post(*io, [&rooms] { rooms.Current(); });
    // Then the open responses of the rooms that went end (each session's
    // thread takes the new table first), so that nothing holds them: each
    // room ends its own on the closed page, or they are ended here.
    // A room that does not answer is not asked: the signal thread must
    // never wait on one.
    for (const std::shared_ptr<const Room>& room : removed) {
      const RoomGate::Pass pass = room->gate.Enter();
      if (!pass || !room->module->Close(kClosedRoomPage)) registry.EndStreamsOf(room->module.get());
    }
    removed.clear();
    std::cout << "vesk-server: " << next->rooms.size() << (next->rooms.size() == 1 ? " room" : " rooms")
              << " from " << next->path.string() << std::endl;
  };
  signals.Serve(first, onStop, onHangup);
  // A thread held in a call into a room takes no new connections, and
  // another takes those waiting on its listener, until it is free again.
  ListenerCovers covers(listeners);
  const RoomWatch watch(rooms, calling, [&](size_t index, bool held) {
    registry.SetHeld(index, held);
    covers.Held(index, held);
  });

  std::vector<std::thread> threads;
  threads.reserve(options.threads);
  for (unsigned i = 1; i < options.threads; ++i) {
    threads.emplace_back([&worker = *contexts[i], &calling = calling[i]] {
      calling.Bind();
      worker.run();
      RoomSet::LetGo();
    });
  }
  calling.front().Bind();
  first.run();
  RoomSet::LetGo();
  for (std::thread& thread : threads) thread.join();
  signals.Finish();
  // The module may still hold the blocks of requests it never ended.
  if (const size_t unfinished = registry.KeepUnfinished(); unfinished > 0) {
    LogError("open responses the module never ended, left as they are: " + std::to_string(unfinished));
  }
  std::cout << "vesk-server stopped" << std::endl;
  return 0;
}
