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
#include "net/connection_registry.h"
#include "net/listener.h"
#include "base/log.h"
#include "rooms/module_host.h"
#include "rooms/nginx_conf.h"
#include "base/options.h"
#include "rooms/room_directory.h"
#include "rooms/room_gate.h"
#include "rooms/room_watch.h"
#include "rooms/rooms.h"
#include "rooms/rooms_file.h"
#include "rooms/site_rooms.h"
#include "base/ascii.h"
#include "http/request_handler.h"
#include "net/connection.h"
#include "http/static_files.h"
#include "http/status_pages.h"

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
// Memory freed by this many connections, once they close or give back
// their request's storage while idle, goes back to the system; checked
// this often (a check that finds nothing to do costs nothing).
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
// the soft limit is raised towards the hard one first. Fails when too few
// are left to serve.
Result<size_t> ConnectionCap(size_t wanted, unsigned threads, size_t rooms) {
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
    return Status::Failed(have + ": " + std::to_string(threads) + " threads" + roomsToo + " and the server take " +
                          std::to_string(fixed) + ", which leaves fewer than " + std::to_string(kFewestConnections) +
                          " connections; raise the limit (ulimit -n) or lower --threads");
  }
  const size_t cap = limit.rlim_cur - fixed;
  LogError(have + ": at most " + std::to_string(cap) + " connections");
  return cap;
}

// SIGHUP reopens the access log's file, for log rotation.
void ReopenLog() {
  if (const Status reopened = ReopenAccessLog(); !reopened.ok()) LogError(reopened.message());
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

// What the server starts with, loaded before it listens.
struct Loaded {
  size_t capacity;  // connections
  StaticSite site;
  std::shared_ptr<const RoomTable> rooms;
};

Result<Loaded> Load(const ServerOptions& options, const std::optional<RoomsFile>& roomsFile) {
  // Each room's private copy of the module keeps a descriptor open.
  Result<size_t> cap = ConnectionCap(options.maxConnections, options.threads, roomsFile ? roomsFile->rooms.size() : 0);
  if (!cap) return cap.status();
  Result<StaticSite> site = StaticSite::Load(options.site);
  if (!site) return site.status();
  Result<std::shared_ptr<const RoomTable>> rooms = LoadFirstRooms(options, roomsFile);
  if (!rooms) return rooms.status();
  if (options.accessLog) {
    if (Status opened = OpenAccessLog(options.accessLogFile); !opened.ok()) return opened;
  }
  ConfigureStatus({.fromAnywhere = options.statusFromAnywhere});
  return Loaded{*cap, site.Take(), rooms.Take()};
}

// The running server: one io_context per thread, each run by its thread
// alone and each with a listener of its own (a connection stays on the
// thread it is placed on, the listener's own unless that one has more than
// its share); the connections, and the rooms they are served from.
class Server {
 public:
  Server(const ServerOptions& options, Loaded loaded, const std::optional<RoomsFile>& roomsFile)
      : options_(options),
        site_(std::move(loaded.site)),
        rooms_(std::move(loaded.rooms)),
        calling_(options.threads),
        registry_(loaded.capacity, options.threads, options.maxStreams, options.maxStreamsPerAddress),
        context_{site_, rooms_, roomsFile ? &directory_.emplace() : nullptr, options.trustedProxies,
                 options.allowedOrigins, [this] { return registry_.Count(); }},
        settings_{options.maxBody, options.readTimeout, options.accessLog, options.pendingIdleLimit},
        limits_(options.maxConnectionsPerAddress, options.trustedProxies),
        endpoint_(options.bind, options.port) {
    RoomGate::SetShare(options.threads);
    for (unsigned i = 0; i < options.threads; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
      loops_.push_back(contexts_.back().get());
      // Workers without connections keep running until the stop.
      keepRunning_.push_back(net::make_work_guard(*contexts_.back()));
    }
    grace_.emplace(*contexts_.front());
    trim_.emplace(*contexts_.front());
    // Its server line names where it listens, unless --bind or --port do.
    if (roomsFile && !options.server.empty()) {
      const auto self = std::find_if(roomsFile->servers.begin(), roomsFile->servers.end(),
                                     [&](const ServerSettings& s) { return EqualsIgnoreCase(s.name, options.server); });
      if (!options.bindGiven) {
        boost::system::error_code ec;
        endpoint_.address(net::ip::make_address(self->host, ec));  // checked at the start
      }
      if (!options.portGiven) endpoint_.port(self->port);
    }
  }

  // The first listener settles the port (--port 0 picks one); the others
  // share it.
  Status Listen() {
    const bool shared = contexts_.size() > 1;
    for (size_t i = 0; i < loops_.size(); ++i) {
      boost::beast::error_code ec;
      listeners_.push_back(std::make_shared<Listener>(loops_, i, context_, settings_, registry_, limits_, endpoint_,
                                                      shared, listeners_.empty(), ec));
      if (ec) return Status::Failed("cannot listen on " + UrlOf(endpoint_) + ": " + ec.message());
      if (listeners_.size() == 1) endpoint_ = listeners_.front()->LocalEndpoint();
    }
    for (auto& listener : listeners_) listener->Run();
    std::cout << "vesk-server listening on " << UrlOf(endpoint_) << std::endl;
    return Status::Ok();
  }

  // Until the stop; the first thread also acts on the signals.
  void Serve(SignalTaker& signals) {
    net::io_context& first = *contexts_.front();
    TrimAfterBursts();
    signals.Serve(first, [this] { OnStop(); }, [this] { OnHangup(); });
    // A thread held in a call into a room takes no new connections, and
    // another takes those waiting on its listener, until it is free again.
    ListenerCovers covers(listeners_);
    const RoomWatch watch(rooms_, calling_, [&](size_t index, bool held) {
      registry_.SetHeld(index, held);
      covers.Held(index, held);
    });
    std::vector<std::thread> threads;
    threads.reserve(options_.threads);
    for (unsigned i = 1; i < options_.threads; ++i) {
      threads.emplace_back([&worker = *contexts_[i], &calling = calling_[i]] {
        calling.Bind();
        worker.run();
        RoomSet::LetGo();
      });
    }
    calling_.front().Bind();
    first.run();
    RoomSet::LetGo();
    for (std::thread& thread : threads) thread.join();
    signals.Finish();
    // The module may still hold the blocks of requests it never ended.
    if (const size_t unfinished = registry_.KeepUnfinished(); unfinished > 0) {
      LogError("open responses the module never ended, left as they are: " + std::to_string(unfinished));
    }
  }

 private:
  void StopNow() {
    for (auto& io : contexts_) io->stop();
  }

  // First signal: stop accepting and let the requests in flight finish;
  // a second one, or the grace period running out, stops at once.
  void OnStop() {
    if (stopping_) return StopNow();
    stopping_ = true;
    for (auto& listener : listeners_) listener->Stop();
    grace_->expires_after(kStopGrace);
    grace_->async_wait([this](boost::beast::error_code expired) {
      if (!expired) StopNow();
    });
    registry_.StopAll([this] {
      net::post(*contexts_.front(), [this] {
        grace_->cancel();
        trim_->cancel();
        keepRunning_.clear();
      });
    });
  }

  // Glibc keeps what a burst of connections freed for the next one; after
  // a large one it is handed back.
  void TrimAfterBursts() {
    trim_->expires_after(kTrimCheck);
    trim_->async_wait([this](boost::beast::error_code ec) {
      if (ec || stopping_) return;
      const size_t released = registry_.TakeReleased();
      if (registry_.TakePeak() >= registry_.Count() + kTrimAfter || released >= kTrimAfter) malloc_trim(0);
      TrimAfterBursts();
    });
  }

  // SIGHUP: the access log is opened again, and the rooms file read again.
  void OnHangup() {
    ReopenLog();
    if (!directory_) return;
    ReloadRooms(options_, rooms_, *directory_,
                {.fitRooms =
                     [this](size_t rooms) {
                       Result<size_t> cap = ConnectionCap(options_.maxConnections, options_.threads, rooms);
                       if (!cap) return cap.status();
                       registry_.SetCapacity(*cap);
                       return Status::Ok();
                     },
                 .dropOldTable =
                     [this] {
                       for (auto& io : contexts_) net::post(*io, [this] { rooms_.Current(); });
                     },
                 .endStreamsOf = [this](const ExtensionModule* module) { registry_.EndStreamsOf(module); },
                 .closedPage = kClosedRoomPage});
  }

  const ServerOptions& options_;
  const StaticSite site_;
  // Declared before the loops, so every connection is gone before a module
  // is unloaded.
  RoomSet rooms_;
  std::vector<CallingThread> calling_;
  std::optional<DirectoryCache> directory_;  // with --rooms
  ConnectionRegistry registry_;
  const ServerContext context_;
  const ConnectionSettings settings_;
  AddressLimits limits_;
  // A socket is touched by its own thread only, so its operations take no
  // lock; other threads only post, and the scheduler keeps its lock.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::io_context*> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning_;
  std::optional<net::steady_timer> grace_;
  std::optional<net::steady_timer> trim_;
  tcp::endpoint endpoint_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool stopping_ = false;  // on the first thread only
};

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
  if (!options.nginxListen.empty()) {
    return PrintNginxConf(options.rooms,
                          {options.capacity, options.floodLines, options.staysPerAddress, options.passwordTries},
                          {options.nginxListen, options.site, options.nginxInclude});
  }
  // A bad rooms file is the operator's error, as a bad flag is.
  const Result<std::optional<RoomsFile>> roomsFile = ReadSiteRooms(options);
  if (!roomsFile) {
    std::cerr << "vesk-server: " << roomsFile.status().message() << "\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that all of them inherit it.
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  SignalTaker signals;

  Result<Loaded> loaded = Load(options, *roomsFile);
  if (!loaded) {
    LogError(loaded.status().message());
    return 1;
  }
  Server server(options, loaded.Take(), *roomsFile);
  if (const Status listening = server.Listen(); !listening.ok()) {
    LogError(listening.message());
    return 1;
  }
  server.Serve(signals);
  std::cout << "vesk-server stopped" << std::endl;
  return 0;
}
