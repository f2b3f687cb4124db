// vesk-server: loads the chat module, serves it at /vesk.dll and the static
// site beside it (or, with --rooms, one instance of it per room at /NAME/
// and the chat directory at /), on --threads threads, until SIGINT or
// SIGTERM; SIGHUP reopens the access log and reads the rooms file, the
// site's bans and the operator's password again; SIGUSR2 hands the
// listening sockets and every room over to a new process of the program
// file as it now is (process/handover.h), which serves from then. Exit
// status: 0 after a clean stop, 1 when it cannot start, 2 for a bad
// command line.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/options.h"
#include "host/room_facts.h"
#include "http/operator_site.h"
#include "http/request_handler.h"
#include "http/static_files.h"
#include "http/status_pages.h"
#include "net/connection.h"
#include "net/connection_registry.h"
#include "net/listener.h"
#include "process/handover.h"
#include "process/service_manager.h"
#include "rooms/module_host.h"
#include "rooms/nginx_conf.h"
#include "rooms/room_directory.h"
#include "rooms/room_gate.h"
#include "rooms/room_watch.h"
#include "rooms/rooms.h"
#include "rooms/rooms_file.h"
#include "rooms/site_rooms.h"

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
// A new process given longer than this to load its rooms, or to restore
// them and accept, is given up.
constexpr auto kHandoverStep = std::chrono::seconds(60);
// Requests in flight get this long to finish before the rooms are saved
// for a handover; what still runs then is cut when this process exits.
constexpr auto kHandoverDrain = std::chrono::seconds(10);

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
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&handled, number);
  return handled;
}

// Takes the stop signals from the first instant: until the server serves,
// a stop ends the start at once (a module or settings file that hangs the
// load cannot hold it), a SIGHUP waits to be acted on once it serves, and
// a SIGUSR2 is refused; then they go to `serve`'s loop.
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
  // loop; `onHangup` and `onHandover` on the signal thread, one at a time.
  void Serve(net::io_context& io, std::function<void()> onStop, std::function<void()> onHangup,
             std::function<void()> onHandover) {
    onStop_ = std::move(onStop);
    onHangup_ = std::move(onHangup);
    onHandover_ = std::move(onHandover);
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
      if (number == SIGUSR2 && io == nullptr) {
        constexpr std::string_view kEarly = "vesk-server: a handover asked for while starting is not made\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kEarly.data(), kEarly.size());
        continue;
      }
      if (number == SIGUSR2) {
        onHandover_();
        continue;
      }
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
  std::function<void()> onHandover_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

std::string UrlOf(const tcp::endpoint& endpoint) {
  const std::string host =
      endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]" : endpoint.address().to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

// Of the listening sockets this process was given, those on `wanted` (any
// port when it asks for 0); the others are closed, and the log says so.
std::vector<SocketFd> SocketsFor(std::vector<SocketFd> given, const tcp::endpoint& wanted) {
  std::vector<SocketFd> usable;
  for (SocketFd& fd : given) {
    tcp::endpoint at;
    socklen_t length = static_cast<socklen_t>(at.capacity());
    if (::getsockname(fd.get(), at.data(), &length) != 0) continue;
    at.resize(length);
    if (at.address() == wanted.address() && (wanted.port() == 0 || at.port() == wanted.port())) {
      usable.push_back(std::move(fd));
    } else {
      LogError("a listening socket handed to this process is on " + UrlOf(at) + ", not " + UrlOf(wanted) +
               ": closed, and " + UrlOf(wanted) + " opened afresh");
    }
  }
  return usable;
}

// The rooms of the process handing over, each restored into the room of
// the same name just loaded (the lone room into the lone room); a room only
// it served is closed here, as a reload closes it. Fails when a room
// refuses its state or the old process cannot be heard.
Result<std::shared_ptr<const RoomTable>> TakeOverRooms(Predecessor& predecessor,
                                                       std::shared_ptr<const RoomTable> loaded) {
  std::string error;
  std::vector<std::string> names;
  for (const RoomTable::Entry& entry : loaded->entries()) names.push_back(entry.room->settings.name);
  if (!predecessor.SendLoaded(names, error)) return Status::Failed(error);
  const std::optional<std::vector<Predecessor::Room>> saved = predecessor.ReceiveRooms(kHandoverStep, error);
  if (!saved) return Status::Failed(error);
  std::vector<std::string> closed(loaded->closed());
  size_t restored = 0;
  for (const Predecessor::Room& room : *saved) {
    const Room* into =
        loaded->lone() ? (room.name.empty() ? loaded->entries().front().room.get() : nullptr) : loaded->Find(room.name);
    if (into == nullptr) {
      if (!loaded->lone() && !room.name.empty()) closed.push_back(RoomTable::Key(room.name));
      continue;
    }
    // Its module carries no state: the room starts empty, as at a start.
    if (room.state.empty()) continue;
    const ExtensionModule::Restore outcome = into->module->RestoreState(room.state);
    if (!outcome.restored) {
      return Status::Failed((room.name.empty() ? std::string("the room") : "room " + std::string(room.name)) + ": " +
                            outcome.reason);
    }
    ++restored;
  }
  std::cout << "vesk-server: taken over from process " << ::getppid() << ": " << restored
            << (restored == 1 ? " room" : " rooms") << " restored" << std::endl;
  if (closed.size() == loaded->closed().size()) return loaded;
  return std::shared_ptr<const RoomTable>(std::make_shared<RoomTable>(loaded->entries(), std::move(closed)));
}

// What the server starts with, loaded before it listens.
struct Loaded {
  size_t capacity;  // connections
  StaticSite site;
  std::shared_ptr<const RoomTable> rooms;
};

// `predecessor`, when this process takes over from a running one: the
// rooms loaded take over its rooms' states.
Result<Loaded> Load(const ServerOptions& options, const std::optional<RoomsFile>& roomsFile, Predecessor* predecessor) {
  // Each room's private copy of the module keeps a descriptor open.
  Result<size_t> cap = ConnectionCap(options.maxConnections, options.threads, roomsFile ? roomsFile->rooms.size() : 0);
  if (!cap) return cap.status();
  Result<StaticSite> site = StaticSite::Load(options.site);
  if (!site) return site.status();
  Result<std::shared_ptr<const RoomTable>> rooms = LoadFirstRooms(options, roomsFile);
  if (!rooms) return rooms.status();
  if (predecessor != nullptr) {
    rooms = TakeOverRooms(*predecessor, rooms.Take());
    if (!rooms) {
      predecessor->SendFailed(rooms.status().message());
      return Status::Failed("cannot take over: " + rooms.status().message());
    }
  }
  // Each room's status read once before it serves: /healthz has an answer
  // to stand on while the room is busy from its first moment (a handover
  // under load).
  for (const RoomTable::Entry& entry : (*rooms)->entries()) {
    VESK_ROOM_STATUS status{};
    entry.room->gate.ReadStatus(*entry.room->module, status);
  }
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
  // `commandLine` (argv[0] first) starts the process a handover hands to.
  Server(const ServerOptions& options, Loaded loaded, const std::optional<RoomsFile>& roomsFile,
         std::vector<std::string> commandLine)
      : options_(options),
        commandLine_(std::move(commandLine)),
        site_(std::move(loaded.site)),
        rooms_(std::move(loaded.rooms)),
        bans_(SiteFolder(roomsFile)),
        operator_(SiteFolder(roomsFile), bans_),
        calling_(options.threads),
        registry_(loaded.capacity, options.threads, options.maxStreams, options.maxStreamsPerAddress),
        context_{site_,
                 rooms_,
                 roomsFile ? &directory_.emplace() : nullptr,
                 options.trustedProxies,
                 options.allowedOrigins,
                 [this] { return registry_.Count(); },
                 &operator_},
        settings_{options.maxBody, options.readTimeout, options.accessLog, options.pendingIdleLimit},
        limits_(options.maxConnectionsPerAddress, options.trustedProxies),
        endpoint_(options.bind, options.port) {
    RoomGate::SetShare(options.threads);
    // Before the first request: a listed address never gets in.
    ReadSiteBans(bans_, *rooms_.Newest());
    ReadOperatorPassword();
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

  // One listener a thread. The first settles the port (--port 0 picks
  // one); the others share it. Sockets `given` to this process (by the one
  // that handed over, or kept by the service manager) are listened on as
  // they are, with the connections waiting on them: each thread takes one,
  // and more than there are threads are spread over them. `predecessor`
  // hears that this one accepts.
  Status Listen(std::vector<SocketFd> given, Predecessor* predecessor) {
    const bool shared = contexts_.size() > 1;
    std::vector<SocketFd> adopted = SocketsFor(std::move(given), endpoint_);
    const size_t adoptedCount = adopted.size();
    for (size_t i = 0; i < std::max(adoptedCount, loops_.size()); ++i) {
      boost::beast::error_code ec;
      std::shared_ptr<Listener> listener;
      if (adoptedCount > 0) {
        SocketFd fd = i < adoptedCount ? std::move(adopted[i]) : allListeners_[i % adoptedCount]->DuplicateSocket();
        listener = std::make_shared<Listener>(loops_, i % loops_.size(), context_, settings_, registry_, limits_,
                                              std::move(fd), ec);
      } else {
        listener = std::make_shared<Listener>(loops_, i, context_, settings_, registry_, limits_, endpoint_, shared,
                                              listeners_.empty(), ec);
      }
      if (ec) return Status::Failed("cannot listen on " + UrlOf(endpoint_) + ": " + ec.message());
      if (i < loops_.size()) listeners_.push_back(listener);
      allListeners_.push_back(listener);
      if (allListeners_.size() == 1) endpoint_ = listener->LocalEndpoint();
    }
    // A descriptor of each listening socket, kept for the next process, for
    // the service manager's store, and to accept again after a handover
    // given up.
    for (const auto& listener : allListeners_) {
      keptSockets_.push_back(listener->DuplicateSocket());
      keptFds_.push_back(keptSockets_.back().get());
    }
    for (auto& listener : allListeners_) listener->Run();
    std::cout << "vesk-server listening on " << UrlOf(endpoint_) << std::endl;
    // The new main process, once it accepts; the old one exits when told.
    NotifyServiceManager(predecessor != nullptr ? "MAINPID=" + std::to_string(::getpid()) + "\nREADY=1"
                                                : std::string("READY=1"));
    NotifyServiceManager("FDSTORE=1\nFDNAME=" + std::string(kListenFdName), keptFds_);
    if (predecessor != nullptr) predecessor->SendReady();
    return Status::Ok();
  }

  // Until the stop; the first thread also acts on the signals.
  void Serve(SignalTaker& signals) {
    net::io_context& first = *contexts_.front();
    TrimAfterBursts();
    signals.Serve(
        first, [this] { OnStop(); }, [this] { OnHangup(); }, [this] { OnHandover(); });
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
    for (auto& listener : allListeners_) listener->Stop();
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
      if (registry_.TakePeak() >= registry_.Count() + kTrimAfter) malloc_trim(0);
      TrimAfterBursts();
    });
  }

  void ReadOperatorPassword() {
    std::vector<std::string> notes;
    const Status read = operator_.ReadPassword(notes);
    for (const std::string& note : notes) LogError(note);
    if (!read.ok()) LogError(read.message());
  }

  // SIGHUP: the access log is opened again, and the operator's password,
  // the site's bans and the rooms file read again.
  void OnHangup() {
    ReopenLog();
    ReadOperatorPassword();
    if (!directory_) return ReadSiteBans(bans_, *rooms_.Newest());
    ReloadRooms(options_, rooms_, *directory_, bans_,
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

  // SIGUSR2: a new process of the program file takes over
  // (process/handover.h). The rooms are saved once this one has stopped
  // accepting and every request taken has been answered, so that nothing
  // changes them after; meanwhile the kernel queues new connections on the
  // shared sockets. On the signal thread.
  void OnHandover() {
    if (registry_.Stopping()) return;
    std::string error;
    const std::string program = OwnProgramPath();
    const std::unique_ptr<Successor> next = Successor::Start(program, commandLine_, keptFds_, error);
    if (!next) return LogError("the handover was given up: " + error + "; this process serves on");
    const std::string who = "process " + std::to_string(next->pid());
    std::cout << "vesk-server: handing over to " << who << " (" << program << ")" << std::endl;
    auto giveUp = [&](bool resume) {
      next->Abandon();
      if (resume) {
        registry_.Resume();
        for (size_t i = 0; i < allListeners_.size(); ++i) {
          allListeners_[i]->Resume(SocketFd(::fcntl(keptFds_[i], F_DUPFD_CLOEXEC, 0)));
        }
      }
      LogError("the handover to " + who + " was given up: " + error + "; this process serves on");
    };
    std::vector<std::string> served;
    if (!next->WaitLoaded(kHandoverStep, served, error)) return giveUp(false);
    const auto servedThere = [&](const std::string& name) {
      return std::any_of(served.begin(), served.end(), [&](const std::string& s) { return EqualsIgnoreCase(s, name); });
    };
    const std::shared_ptr<const RoomTable> table = rooms_.Newest();
    // A room the new process no longer serves closes as a reload closes it.
    for (const RoomTable::Entry& entry : table->entries()) {
      if (servedThere(entry.room->settings.name)) continue;
      const RoomGate::Pass pass = entry.room->gate.Enter();
      if (!pass || !entry.room->module->Close(kClosedRoomPage)) registry_.EndStreamsOf(entry.room->module.get());
    }
    // No more accepting; once every connection a listener had taken is
    // known to the registry (each listener's thread, then every thread,
    // has run past its stop), every one ends after its answer in flight.
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    auto marks = std::make_shared<std::atomic<size_t>>(allListeners_.size() * loops_.size());
    auto marked = [this, drained, marks] {
      if (marks->fetch_sub(1) == 1) registry_.StopAll([drained] { drained->set_value(); }, true);
    };
    for (size_t i = 0; i < allListeners_.size(); ++i) {
      allListeners_[i]->Stop();
      net::post(*loops_[i % loops_.size()], [this, marked] {
        for (net::io_context* io : loops_) net::post(*io, marked);
      });
    }
    const bool finished = done.wait_for(kHandoverDrain) == std::future_status::ready;
    if (!finished) LogError("requests still in flight after 10 s are cut when this process exits");
    std::vector<SavedRoom> saved;
    for (const RoomTable::Entry& entry : table->entries()) {
      SavedRoom room{entry.room->settings.name, {}};
      if (servedThere(room.name) && !entry.room->module->SaveState(room.state)) room.state.clear();
      saved.push_back(std::move(room));
    }
    if (!next->SendRooms(saved, error) || !next->WaitReady(kHandoverStep, error)) return giveUp(true);
    next->LetRun();
    std::cout << "vesk-server: handed over to " << who << std::endl;
    net::post(*contexts_.front(), [this, finished] {
      stopping_ = true;
      grace_->cancel();
      trim_->cancel();
      keepRunning_.clear();
      if (!finished) StopNow();
    });
  }

  const ServerOptions& options_;
  const std::vector<std::string> commandLine_;
  const StaticSite site_;
  // Declared before the loops, so every connection is gone before a module
  // is unloaded.
  RoomSet rooms_;
  // The site's ban list and the operator's page, beside the rooms file.
  SiteBanList bans_;
  OperatorSite operator_;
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
  std::vector<std::shared_ptr<Listener>> listeners_;     // one a thread, covered while it is held
  std::vector<std::shared_ptr<Listener>> allListeners_;  // and those of given sockets past the threads
  std::vector<SocketFd> keptSockets_;
  std::vector<int> keptFds_;  // of keptSockets_
  bool stopping_ = false;     // on the first thread only
};

// --hash-password: a password from stdin (one line, not echoed on a
// terminal) as the crypt(3) hash operator.pass holds.
int HashPassword() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) != 0 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::cerr << "vesk-server: no password given\n";
    return 2;
  }
  const std::string hash = HashOperatorPassword(password);
  if (hash.empty()) {
    std::cerr << "vesk-server: cannot hash the password\n";
    return 1;
  }
  std::cout << hash << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--hash-password") == 0) return HashPassword();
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

  // Started by a running server to take over from it: its listening
  // sockets come at once, its rooms once these are loaded. Otherwise the
  // service manager may have kept sockets from before (a crash).
  std::string error;
  std::unique_ptr<Predecessor> predecessor = Predecessor::FromEnvironment(error);
  if (!predecessor && !error.empty()) {
    LogError(error);
    return 1;
  }
  std::vector<SocketFd> givenSockets = predecessor ? predecessor->TakeListening() : TakeServiceSockets();
  Result<Loaded> loaded = Load(options, *roomsFile, predecessor.get());
  if (!loaded) {
    LogError(loaded.status().message());
    return 1;
  }
  Server server(options, loaded.Take(), *roomsFile, std::vector<std::string>(argv, argv + argc));
  if (const Status listening = server.Listen(std::move(givenSockets), predecessor.get()); !listening.ok()) {
    LogError(listening.message());
    return 1;
  }
  predecessor.reset();
  server.Serve(signals);
  std::cout << "vesk-server stopped" << std::endl;
  return 0;
}
