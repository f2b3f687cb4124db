// Both ends of a handover: starting the new process, the messages over the
// control socket and the memfd that carries the rooms.
#include "process/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "process/send_fds.h"

extern char** environ;

namespace vesk::server {
namespace {

// The first byte of each message.
constexpr char kListening = 'L';
constexpr char kLoaded = 'D';
constexpr char kRooms = 'S';
constexpr char kReady = 'R';
constexpr char kFailed = 'F';

constexpr std::string_view kRoomsMagic = "VESKHANDOVER1\n";
// Room names are short and few hundred; a message holds them all.
constexpr size_t kMostMessage = 128 * 1024;
constexpr size_t kMostFds = 253;

bool SendMessage(int fd, std::string_view message, std::span<const int> fds = {}) {
  return SendWithFds(fd, message, fds) == static_cast<ssize_t>(message.size());
}

enum class Heard { Message, Closed, Silent, Broken };

// One message within `timeout`, with the descriptors it carries.
Heard ReceiveMessage(int fd, std::chrono::milliseconds timeout, std::string& message, std::vector<SocketFd>& fds) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Heard::Silent;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Heard::Broken;
    if (ready == 0) return Heard::Silent;
    break;
  }
  message.resize(kMostMessage);
  iovec part{message.data(), message.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kMostFds));
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t got;
  do {
    got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int one;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
      fds.emplace_back(one);
    }
  }
  if (got < 0) return Heard::Broken;
  if (got == 0) return Heard::Closed;
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return Heard::Broken;
  message.resize(static_cast<size_t>(got));
  return Heard::Message;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool TakeNumber(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

}  // namespace

std::string OwnProgramPath() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // The file this process was started from was replaced or removed since.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::unique_ptr<Successor> Successor::Start(const std::string& program, const std::vector<std::string>& args,
                                            std::span<const int> listening, std::string& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("cannot make the handover's socket: ") + std::strerror(errno);
    return nullptr;
  }
  SocketFd ours(ends[0]);
  SocketFd theirs(ends[1]);

  std::vector<std::string> variables;
  const std::string prefix = std::string(kHandoverVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) variables.emplace_back(*entry);
  }
  variables.push_back(prefix + std::to_string(theirs.get()));
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopies(args);
  std::vector<char*> argv;
  for (std::string& arg : argCopies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Onto itself: the one descriptor the new program keeps open across exec.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), theirs.get());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    error = "cannot start " + program + ": " + std::strerror(failed);
    return nullptr;
  }
  theirs.reset();
  std::unique_ptr<Successor> successor(new Successor(pid, std::move(ours)));
  if (!SendMessage(successor->control_.get(), std::string_view(&kListening, 1), listening)) {
    // Most often it has ended already: its status says why.
    const std::string cannot = std::string("cannot hand the listening sockets over: ") + std::strerror(errno);
    std::string status;
    successor->Receive(std::chrono::milliseconds(1000), status);
    error = "process " + std::to_string(pid) + " " + (successor->reaped_ ? status.substr(3) : cannot);
    successor->Abandon();
    return nullptr;
  }
  return successor;
}

Successor::~Successor() { Abandon(); }

std::optional<std::string> Successor::Receive(std::chrono::milliseconds timeout, std::string& error) {
  std::string message;
  std::vector<SocketFd> ignored;
  switch (ReceiveMessage(control_.get(), timeout, message, ignored)) {
    case Heard::Message:
      if (!message.empty() && message[0] == kFailed) {
        error = "it failed: " + message.substr(1);
        return std::nullopt;
      }
      return message;
    case Heard::Silent:
      error = "it did not answer within " + std::to_string(timeout.count() / 1000) + " s";
      return std::nullopt;
    case Heard::Closed:
    case Heard::Broken:
      break;
  }
  int status = 0;
  pid_t ended;
  do {
    ended = ::waitpid(pid_, &status, 0);
  } while (ended < 0 && errno == EINTR);
  reaped_ = ended == pid_;
  error = reaped_ ? "it " + ExitText(status) : "it closed the handover's socket";
  return std::nullopt;
}

bool Successor::WaitLoaded(std::chrono::milliseconds timeout, std::vector<std::string>& rooms, std::string& error) {
  const std::optional<std::string> message = Receive(timeout, error);
  if (!message) return false;
  if (message->empty() || (*message)[0] != kLoaded) {
    error = "it answered out of turn";
    return false;
  }
  std::string_view names = std::string_view(*message).substr(1);
  while (!names.empty()) {
    const size_t end = names.find('\0');
    if (end == std::string_view::npos) {
      error = "it named its rooms wrongly";
      return false;
    }
    rooms.emplace_back(names.substr(0, end));
    names.remove_prefix(end + 1);
  }
  return true;
}

bool Successor::SendRooms(const std::vector<SavedRoom>& rooms, std::string& error) {
  SocketFd file(::memfd_create("vesk-rooms", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) {
    error = std::string("cannot make the memfd for the rooms: ") + std::strerror(errno);
    return false;
  }
  // A head of the names and sizes, then each state as its module gave it.
  std::string head(kRoomsMagic);
  AppendNumber(head, static_cast<uint32_t>(rooms.size()));
  for (const SavedRoom& room : rooms) {
    AppendNumber(head, static_cast<uint32_t>(room.name.size()));
    head += room.name;
    AppendNumber(head, static_cast<uint64_t>(room.state.size()));
  }
  auto writeAll = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
  };
  bool written = writeAll(head);
  for (const SavedRoom& room : rooms) written = written && writeAll(room.state);
  if (!written) {
    error = std::string("cannot write the rooms to the memfd: ") + std::strerror(errno);
    return false;
  }
  // Sealed, so that the reader's mapping cannot shrink under it.
  ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const int fds[] = {file.get()};
  if (!SendMessage(control_.get(), std::string_view(&kRooms, 1), fds)) {
    error = std::string("cannot send the rooms: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Successor::WaitReady(std::chrono::milliseconds timeout, std::string& error) {
  const std::optional<std::string> message = Receive(timeout, error);
  if (!message) return false;
  if (message->empty() || (*message)[0] != kReady) {
    error = "it answered out of turn";
    return false;
  }
  return true;
}

void Successor::Abandon() {
  control_.reset();
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Successor::LetRun() {
  control_.reset();
  reaped_ = true;
}

std::unique_ptr<Predecessor> Predecessor::FromEnvironment(std::string& error) {
  const char* value = std::getenv(kHandoverVariable);
  if (value == nullptr) return nullptr;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  ::unsetenv(kHandoverVariable);
  if (end == value || *end != '\0' || fd < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
    error = std::string(kHandoverVariable) + " names no open descriptor";
    return nullptr;
  }
  std::unique_ptr<Predecessor> predecessor(new Predecessor(SocketFd(static_cast<int>(fd))));
  std::string message;
  const Heard heard =
      ReceiveMessage(predecessor->control_.get(), std::chrono::seconds(10), message, predecessor->listening_);
  if (heard != Heard::Message || message.size() != 1 || message[0] != kListening) {
    error = "the process handing over sent no listening sockets";
    return nullptr;
  }
  return predecessor;
}

bool Predecessor::SendLoaded(std::span<const std::string> rooms, std::string& error) {
  std::string message(1, kLoaded);
  // Each name ends in a zero byte: the lone room's is empty.
  for (const std::string& room : rooms) {
    message += room;
    message += '\0';
  }
  if (message.size() > kMostMessage || !SendMessage(control_.get(), message)) {
    error = "cannot tell the process handing over that the rooms are loaded";
    return false;
  }
  return true;
}

std::optional<std::vector<Predecessor::Room>> Predecessor::ReceiveRooms(std::chrono::milliseconds timeout,
                                                                        std::string& error) {
  std::string message;
  std::vector<SocketFd> fds;
  const Heard heard = ReceiveMessage(control_.get(), timeout, message, fds);
  if (heard != Heard::Message || message.size() != 1 || message[0] != kRooms || fds.size() != 1) {
    error = heard == Heard::Closed ? "the process handing over gave up" : "the process handing over sent no rooms";
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fds[0].get(), &info) != 0 || info.st_size < static_cast<off_t>(kRoomsMagic.size())) {
    error = "the rooms handed over are cut short";
    return std::nullopt;
  }
  mappingSize_ = static_cast<size_t>(info.st_size);
  mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ, MAP_PRIVATE, fds[0].get(), 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    error = std::string("cannot map the rooms handed over: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string_view in(static_cast<const char*>(mapping_), mappingSize_);
  std::vector<Room> rooms;
  uint32_t count = 0;
  bool whole = in.starts_with(kRoomsMagic);
  if (whole) in.remove_prefix(kRoomsMagic.size());
  whole = whole && TakeNumber(in, count);
  std::vector<uint64_t> sizes;
  for (uint32_t i = 0; whole && i < count; ++i) {
    uint32_t nameSize = 0;
    uint64_t stateSize = 0;
    whole = TakeNumber(in, nameSize) && in.size() >= nameSize;
    if (!whole) break;
    rooms.push_back({in.substr(0, nameSize), {}});
    in.remove_prefix(nameSize);
    whole = TakeNumber(in, stateSize);
    sizes.push_back(stateSize);
  }
  for (size_t i = 0; whole && i < rooms.size(); ++i) {
    whole = in.size() >= sizes[i];
    if (!whole) break;
    rooms[i].state = in.substr(0, sizes[i]);
    in.remove_prefix(sizes[i]);
  }
  if (!whole || !in.empty()) {
    error = "the rooms handed over are cut short or corrupt";
    return std::nullopt;
  }
  return rooms;
}

void Predecessor::SendReady() { SendMessage(control_.get(), std::string_view(&kReady, 1)); }

void Predecessor::SendFailed(std::string_view reason) {
  std::string message(1, kFailed);
  message += reason.substr(0, 4096);
  SendMessage(control_.get(), message);
}

Predecessor::~Predecessor() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

}  // namespace vesk::server
