// dlopen of the module and the host services of its request block.
#include "rooms/module_host.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.h"
#include "rooms/shared_code.h"

namespace vesk::server {
namespace {

template <class Function>
Function Symbol(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

std::string LastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Where the header block ends: just past its blank line, or npos.
size_t HeaderBlockEnd(std::string_view text) {
  if (text.starts_with("\r\n")) return 2;
  size_t blank = text.find("\r\n\r\n");
  return blank == std::string_view::npos ? blank : blank + 4;
}

// The host services of a status request: only the status report is taken.
struct StatusCall {
  VESK_ROOM_STATUS* status;
  bool reported = false;
};

BOOL NoVariable(HCONN, const char*, void*, DWORD*) { return FALSE; }
BOOL NoWrite(HCONN, const void*, DWORD*, DWORD) { return FALSE; }
BOOL NoRead(HCONN, void*, DWORD* size) {
  if (size != nullptr) *size = 0;
  return FALSE;
}
// A module's status is as long as the struct it was built with: an older
// one's fields past its size read 0, a newer one's past ours are not read.
BOOL TakeStatus(HCONN connection, DWORD request, void* buffer, DWORD* size, void*) {
  StatusCall& call = *static_cast<StatusCall*>(connection);
  if (request != HSE_REQ_VESK_REPORT_STATUS || buffer == nullptr || size == nullptr ||
      *size < VESK_ROOM_STATUS_SIZE_1 || static_cast<const VESK_ROOM_STATUS*>(buffer)->cbSize != *size) {
    return FALSE;
  }
  *call.status = VESK_ROOM_STATUS{};
  std::memcpy(call.status, buffer, std::min<size_t>(*size, sizeof(VESK_ROOM_STATUS)));
  call.reported = true;
  return TRUE;
}

struct OccupantsCall {
  const std::function<bool(const VESK_ROOM_OCCUPANTS&)>* take;
  std::string_view room;
  bool reported = false;
  bool taken = false;
};
BOOL TakeOccupants(HCONN connection, DWORD request, void* buffer, DWORD* size, void*) {
  OccupantsCall& call = *static_cast<OccupantsCall*>(connection);
  if (buffer == nullptr || size == nullptr) return FALSE;
  if (request == HSE_REQ_APPEND_LOG) {
    LogModuleLine(std::string_view(static_cast<const char*>(buffer), *size), call.room);
    return TRUE;
  }
  if (request != HSE_REQ_VESK_REPORT_OCCUPANTS || call.reported || *size != sizeof(VESK_ROOM_OCCUPANTS) ||
      static_cast<const VESK_ROOM_OCCUPANTS*>(buffer)->cbSize != *size) {
    return FALSE;
  }
  call.reported = true;
  call.taken = (*call.take)(*static_cast<const VESK_ROOM_OCCUPANTS*>(buffer));
  return call.taken ? TRUE : FALSE;
}

// The host services of a close, which sends nothing: an answer the module
// tries to send is a module that does not know the request.
BOOL NoteWrite(HCONN connection, const void*, DWORD*, DWORD) {
  *static_cast<bool*>(connection) = true;
  return FALSE;
}
BOOL NoteSupport(HCONN connection, DWORD, void*, DWORD*, void*) {
  *static_cast<bool*>(connection) = true;
  return FALSE;
}

// The host services of a save: only the state is taken, once.
BOOL TakeState(HCONN connection, DWORD request, void* buffer, DWORD* size, void*) {
  auto& state = *static_cast<std::optional<std::string>*>(connection);
  if (request != HSE_REQ_VESK_SAVE_STATE || buffer == nullptr || size == nullptr || *size > VESK_STATE_MOST ||
      state.has_value()) {
    return FALSE;
  }
  state.emplace(static_cast<const char*>(buffer), *size);
  return TRUE;
}

// The host services of a restore, which sends nothing: the module's log
// line is its reason, and an answer it tries to send is a module that does
// not know the request.
struct RestoreCall {
  std::string reason;
  bool answered = false;
};
BOOL NoteRestoreWrite(HCONN connection, const void*, DWORD*, DWORD) {
  static_cast<RestoreCall*>(connection)->answered = true;
  return FALSE;
}
BOOL TakeRestoreLog(HCONN connection, DWORD request, void* buffer, DWORD* size, void*) {
  RestoreCall& call = *static_cast<RestoreCall*>(connection);
  if (request != HSE_REQ_APPEND_LOG || buffer == nullptr || size == nullptr) {
    call.answered = true;
    return FALSE;
  }
  if (call.reason.empty()) call.reason.assign(static_cast<const char*>(buffer), std::min<DWORD>(*size, 1024));
  return TRUE;
}

// A shared library whose every loaded part lies within the file: dlopen
// maps a truncated one, and the first touch past its end is a SIGBUS.
// `loadedEnd` is where the last loaded part ends.
bool CheckLibraryFile(const std::string& path, std::string& error, uint64_t* loadedEnd = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot load the module " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  Elf64_Ehdr header{};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const auto size = static_cast<uint64_t>(info.st_size);
  const bool elf = regular && ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                   std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
                   header.e_type == ET_DYN && header.e_phentsize == sizeof(Elf64_Phdr);
  uint64_t needed = 0;
  uint64_t loaded = 0;
  if (elf) {
    needed = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    loaded = needed;
    if (header.e_shoff != 0) needed = std::max(needed, header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    const auto bytes = static_cast<ssize_t>(segments.size() * sizeof(Elf64_Phdr));
    if (needed <= size &&
        ::pread(fd, segments.data(), static_cast<size_t>(bytes), static_cast<off_t>(header.e_phoff)) == bytes) {
      for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_LOAD) loaded = std::max(loaded, segment.p_offset + segment.p_filesz);
      }
      needed = std::max(needed, loaded);
    }
  }
  ::close(fd);
  if (!regular) {
    error = "cannot load the module " + path + ": not a regular file";
  } else if (!elf) {
    error = "cannot load the module " + path + ": not a 64-bit shared library";
  } else if (needed > size) {
    error = "cannot load the module " + path + ": the file is cut short (" + std::to_string(size) + " bytes of " +
            std::to_string(needed) + ")";
  } else {
    if (loadedEnd != nullptr) *loadedEnd = loaded;
    return true;
  }
  return false;
}

// The loaded parts of the library at `path` in a new memory file, without
// the section headers (the loader never reads them; debug sections would
// only take memory), whose bytes are left in `bytes`. -1, with `error`,
// when it cannot be made.
int MakePrivateCopy(const std::string& path, uint64_t loadedEnd, std::string& bytes, std::string& error) {
  const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source < 0) {
    error = "cannot load the module " + path + ": " + std::strerror(errno);
    return -1;
  }
  bytes.assign(loadedEnd, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(source, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(source);
  if (done != bytes.size()) {
    error = "cannot load the module " + path + ": it changed while it was read";
    return -1;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = SHN_UNDEF;
  std::memcpy(bytes.data(), &header, sizeof header);
  const int copy = ::memfd_create("vesk.so", MFD_CLOEXEC);
  if (copy < 0) {
    error = std::string("cannot copy the module: ") + std::strerror(errno);
    return -1;
  }
  done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(copy, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  if (done != bytes.size()) {
    error = std::string("cannot copy the module: ") + std::strerror(errno);
    ::close(copy);
    return -1;
  }
  return copy;
}

// A request of the host's own to the module: no variables, nothing to read
// beyond `body`, answered through `write` and `support`.
EXTENSION_CONTROL_BLOCK HostRequest(const char* method, const char* query, void* context,
                                    decltype(EXTENSION_CONTROL_BLOCK::WriteClient) write,
                                    decltype(EXTENSION_CONTROL_BLOCK::ServerSupportFunction) support,
                                    std::string_view body = {}) {
  EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  block.ConnID = context;
  block.lpszMethod = method;
  block.lpszQueryString = query;
  block.cbTotalBytes = block.cbAvailable = static_cast<DWORD>(body.size());
  block.lpbData = reinterpret_cast<const unsigned char*>(body.data());
  block.GetServerVariable = NoVariable;
  block.WriteClient = write;
  block.ReadClient = NoRead;
  block.ServerSupportFunction = support;
  return block;
}

// The host services of the site operator's requests: the module's log
// lines, and the users it reports.
struct OperatorCall {
  std::string_view room;
  std::vector<VESK_ROOM_USER>* users = nullptr;
  bool reported = false;
};
BOOL TakeOperatorReport(HCONN connection, DWORD request, void* buffer, DWORD* size, void*) {
  OperatorCall& call = *static_cast<OperatorCall*>(connection);
  if (buffer == nullptr || size == nullptr) return FALSE;
  if (request == HSE_REQ_APPEND_LOG) {
    LogModuleLine(std::string_view(static_cast<const char*>(buffer), *size), call.room);
    return TRUE;
  }
  if (request != HSE_REQ_VESK_REPORT_USERS || call.users == nullptr || call.reported ||
      *size % sizeof(VESK_ROOM_USER) != 0) {
    return FALSE;
  }
  call.users->resize(*size / sizeof(VESK_ROOM_USER));
  if (*size > 0) std::memcpy(call.users->data(), buffer, *size);
  for (VESK_ROOM_USER& user : *call.users) {
    // The texts end inside their fields, whatever the module sent.
    user.szNick[sizeof user.szNick - 1] = '\0';
    user.szMark[sizeof user.szMark - 1] = '\0';
    user.szAddress[sizeof user.szAddress - 1] = '\0';
  }
  call.reported = true;
  return TRUE;
}

}  // namespace

bool ExtensionModule::HandSiteBans(std::span<const VESK_SITE_BAN> bans, std::string_view room) const {
  OperatorCall call{room};
  const std::string_view body(reinterpret_cast<const char*>(bans.data()), bans.size_bytes());
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_SITE_BANS_METHOD, "", &call, NoWrite, TakeOperatorReport, body);
  return httpExtensionProc_(&block) == HSE_STATUS_SUCCESS;
}

bool ExtensionModule::ReadUsers(std::vector<VESK_ROOM_USER>& users) const {
  users.clear();
  OperatorCall call{{}, &users};
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_USERS_METHOD, "", &call, NoWrite, TakeOperatorReport);
  return httpExtensionProc_(&block) == HSE_STATUS_SUCCESS && call.reported;
}

unsigned ExtensionModule::Act(const VESK_OPERATOR_ACT& act, std::string_view room) const {
  OperatorCall call{room};
  const std::string_view body(reinterpret_cast<const char*>(&act), sizeof act);
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_OPERATOR_METHOD, "", &call, NoWrite, TakeOperatorReport, body);
  const DWORD result = httpExtensionProc_(&block);
  if (result == HSE_STATUS_SUCCESS) return 200;
  return block.dwHttpStatusCode >= 400 && block.dwHttpStatusCode < 600 ? block.dwHttpStatusCode : 500;
}

bool ExtensionModule::ReadStatus(VESK_ROOM_STATUS& status) const {
  StatusCall call{&status};
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_STATUS_METHOD, "", &call, NoWrite, TakeStatus);
  const DWORD result = httpExtensionProc_(&block);
  return result == HSE_STATUS_SUCCESS && call.reported;
}

bool ExtensionModule::ReadOccupants(const std::function<bool(const VESK_ROOM_OCCUPANTS&)>& take,
                                    std::string_view room) const {
  OccupantsCall call{&take, room};
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_OCCUPANTS_METHOD, "", &call, NoWrite, TakeOccupants);
  return httpExtensionProc_(&block) == HSE_STATUS_SUCCESS && call.taken;
}

bool ExtensionModule::Close(std::string_view page) const {
  bool answered = false;
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_CLOSE_METHOD, "", &answered, NoteWrite, NoteSupport, page);
  return httpExtensionProc_(&block) == HSE_STATUS_SUCCESS && !answered;
}

bool ExtensionModule::SaveState(std::string& state, uint32_t version) const {
  std::optional<std::string> taken;
  const std::string asked = version == 0 ? std::string() : std::to_string(version);
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_SAVE_METHOD, asked.c_str(), &taken, NoWrite, TakeState);
  if (httpExtensionProc_(&block) != HSE_STATUS_SUCCESS || !taken) return false;
  state = std::move(*taken);
  return true;
}

ExtensionModule::Restore ExtensionModule::RestoreState(std::string_view state) const {
  Restore outcome;
  if (state.size() > VESK_STATE_MOST) {
    outcome.reason = "the saved room is too large";
    return outcome;
  }
  RestoreCall call;
  EXTENSION_CONTROL_BLOCK block = HostRequest(VESK_RESTORE_METHOD, "", &call, NoteRestoreWrite, TakeRestoreLog, state);
  const DWORD result = httpExtensionProc_(&block);
  outcome.restored = result == HSE_STATUS_SUCCESS && !call.answered;
  if (!outcome.restored) {
    outcome.reason =
        call.answered || call.reason.empty() ? "the module does not restore a saved room" : std::move(call.reason);
  }
  return outcome;
}

Result<std::unique_ptr<ExtensionModule>> ExtensionModule::Load(const std::string& path) {
  // A bare name would be looked up on the library path, not here.
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  std::string error;
  if (!CheckLibraryFile(absolute, error)) return Status::Failed(std::move(error));
  std::unique_ptr<ExtensionModule> module = Open(absolute, absolute, -1, error);
  if (!module) return Status::Failed(std::move(error));
  return module;
}

Result<std::unique_ptr<ExtensionModule>> ExtensionModule::LoadCopy(const std::string& path) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  uint64_t loadedEnd = 0;
  std::string error;
  if (!CheckLibraryFile(absolute, error, &loadedEnd)) return Status::Failed(std::move(error));
  std::string bytes;
  const int copy = MakePrivateCopy(absolute, loadedEnd, bytes, error);
  if (copy < 0) return Status::Failed(std::move(error));
  // The name is unique while the copy is open, and the copy stays open
  // until the library is unloaded.
  std::unique_ptr<ExtensionModule> module = Open("/proc/self/fd/" + std::to_string(copy), absolute, copy, error);
  if (!module) {
    ::close(copy);
    return Status::Failed(std::move(error));
  }
  module->sharedPages_ = ShareReadOnlyPages(module->handle_, copy, bytes);
  return module;
}

std::unique_ptr<ExtensionModule> ExtensionModule::Open(const std::string& loadPath, const std::string& shownPath,
                                                       int copyFd, std::string& error) {
  void* handle = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = "cannot load the module: " + LastDlError();
    return nullptr;
  }
  auto getExtensionVersion = Symbol<GetExtensionVersionFn>(handle, "GetExtensionVersion");
  auto httpExtensionProc = Symbol<HttpExtensionProcFn>(handle, "HttpExtensionProc");
  const char* missing = getExtensionVersion == nullptr ? "GetExtensionVersion"
                        : httpExtensionProc == nullptr ? "HttpExtensionProc"
                                                       : nullptr;
  if (missing != nullptr) {
    dlclose(handle);
    error = "the module " + shownPath + " lacks the entry point " + missing;
    return nullptr;
  }
  HSE_VERSION_INFO version{};
  if (!getExtensionVersion(&version)) {
    dlclose(handle);
    error = "the module " + shownPath + " refused to start: GetExtensionVersion answered false";
    return nullptr;
  }
  std::string description(version.lpszExtensionDesc,
                          strnlen(version.lpszExtensionDesc, sizeof version.lpszExtensionDesc));
  std::unique_ptr<ExtensionModule> module(new ExtensionModule(handle, httpExtensionProc, std::move(description)));
  module->copyFd_ = copyFd;
  module->seats_ = SeatLine::Open(httpExtensionProc, SeatLedger::Server());
  return module;
}

std::unique_ptr<ExtensionModule> ExtensionModule::Linked(HttpExtensionProcFn proc, std::string description) {
  return std::unique_ptr<ExtensionModule>(new ExtensionModule(nullptr, proc, std::move(description)));
}

ExtensionModule::~ExtensionModule() {
  seats_.reset();
  if (handle_ != nullptr) dlclose(handle_);
  if (copyFd_ < 0) return;
  // A library still loaded after dlclose would be found again under its
  // name by the next copy that gets this descriptor's number: the number
  // is kept taken instead.
  const std::string name = "/proc/self/fd/" + std::to_string(copyFd_);
  if (void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
    dlclose(still);
    LogError("a room's module stayed loaded after it was unloaded");
    return;
  }
  ::close(copyFd_);
}

ModuleCall::Answer ModuleCall::Run(const ExtensionModule& module, const Request& request) {
  module_ = &module;
  method_.assign(request.method);
  query_.assign(request.query);
  remoteHost_.assign(request.remoteHost);
  lastEventId_.assign(request.lastEventId);
  host_.assign(request.host);
  room_ = request.room;
  body_ = request.body;
  bodyDelivered_ = std::min(body_.size(), kPreloadBytes);
  phase_ = Phase::BeforeHeader;
  statusLine_.clear();
  header_.clear();
  page_.clear();
  keepConnection_ = true;
  {
    Hold hold(asyncMutex_);
    async_ = Async{.open = true};
  }

  block_ = EXTENSION_CONTROL_BLOCK{};
  block_.cbSize = sizeof block_;
  block_.ConnID = this;
  block_.lpszMethod = method_.c_str();
  block_.lpszQueryString = query_.c_str();
  block_.cbTotalBytes = static_cast<DWORD>(body_.size());
  block_.cbAvailable = static_cast<DWORD>(bodyDelivered_);
  block_.lpbData = reinterpret_cast<const unsigned char*>(body_.data());
  block_.GetServerVariable = &ModuleCall::GetServerVariable;
  block_.WriteClient = &ModuleCall::WriteClient;
  block_.ReadClient = &ModuleCall::ReadClient;
  block_.ServerSupportFunction = &ModuleCall::ServerSupportFunction;

  inCall_ = true;
  const DWORD result = module_->Call(block_);
  inCall_ = false;
  answeredPending_ = result == HSE_STATUS_PENDING;
  if (!answeredPending_) {
    // The block is the server's again: whatever the module still sends is refused.
    Hold hold(asyncMutex_);
    async_.open = false;
  }
  // Header text that never got its blank line is all header.
  return Answer{
      .headerSent = phase_ != Phase::BeforeHeader,
      .statusLine = statusLine_,
      .headerText = header_,
      .body = page_,
      .statusCode = block_.dwHttpStatusCode,
      .succeeded = result == HSE_STATUS_SUCCESS,
      .pending = result == HSE_STATUS_PENDING,
      .keepConnection = keepConnection_,
  };
}

void ModuleCall::WriteCompleted(DWORD bytes) {
  PFN_HSE_IO_COMPLETION completion = nullptr;
  void* context = nullptr;
  {
    Hold hold(asyncMutex_);
    if (async_.ended || !async_.writing) return;  // an error completion stands for it
    async_.writing = false;
    completion = async_.completion;
    context = async_.context;
    async_.completing = std::this_thread::get_id();
    completionRuns_.store(true, std::memory_order_relaxed);
  }
  // The completion may write again, or end the request: both only post.
  RunCompletion(completion, context, bytes, 0);
}

bool ModuleCall::EndWithError(DWORD error) {
  PFN_HSE_IO_COMPLETION completion = nullptr;
  void* context = nullptr;
  {
    Hold hold(asyncMutex_);
    if (async_.ended || !async_.open) return false;
    async_.ended = true;
    async_.writing = false;
    completion = async_.completion;
    context = async_.context;
    if (completion == nullptr) return false;
    async_.completing = std::this_thread::get_id();
    completionRuns_.store(true, std::memory_order_relaxed);
  }
  RunCompletion(completion, context, 0, error);
  return true;
}

void ModuleCall::RunCompletion(PFN_HSE_IO_COMPLETION completion, void* context, DWORD bytes, DWORD error) {
  completion(&block_, context, bytes, error);
  bool wake = false;
  {
    Hold hold(asyncMutex_);
    async_.completing = std::thread::id();
    completionRuns_.store(false, std::memory_order_relaxed);
    wake = async_.waiting > 0;
  }
  // The connection, and so this call, outlives the wake: it ends on this thread.
  if (wake) completionRuns_.notify_all();
}

void ModuleCall::ReleaseStorage() {
  std::string().swap(header_);
  std::string().swap(page_);
  std::string().swap(statusLine_);
}

BOOL ModuleCall::Fail(DWORD error) {
  block_.dwLastError = error;
  return FALSE;
}

BOOL ModuleCall::GetServerVariable(HCONN connection, const char* name, void* buffer, DWORD* size) {
  ModuleCall& call = Of(connection);
  if (name == nullptr || size == nullptr) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
  const std::string_view wanted(name);
  const std::string* found = nullptr;
  if (wanted == "REMOTE_HOST" || wanted == "REMOTE_ADDR") {
    found = &call.remoteHost_;
  } else if (wanted == "HTTP_LAST_EVENT_ID") {
    found = &call.lastEventId_;
  } else if (wanted == "HTTP_HOST") {
    found = &call.host_;
  }
  if (found == nullptr || (found != &call.remoteHost_ && found->empty())) return call.Fail(HSE_ERROR_INVALID_INDEX);
  const std::string& value = *found;
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return call.Fail(HSE_ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL ModuleCall::ReadClient(HCONN connection, void* buffer, DWORD* size) {
  ModuleCall& call = Of(connection);
  if (size == nullptr || (buffer == nullptr && *size > 0)) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
  // The whole body is already here; 0 bytes tells the module there is no more.
  const size_t count = std::min<size_t>(*size, call.body_.size() - call.bodyDelivered_);
  if (count > 0) std::memcpy(buffer, call.body_.data() + call.bodyDelivered_, count);
  call.bodyDelivered_ += count;
  *size = static_cast<DWORD>(count);
  return TRUE;
}

BOOL ModuleCall::WriteClient(HCONN connection, const void* buffer, DWORD* bytes, DWORD flags) {
  ModuleCall& call = Of(connection);
  if (bytes == nullptr || (buffer == nullptr && *bytes > 0)) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
  if ((flags & HSE_IO_ASYNC) != 0) return call.WriteAsync(buffer, *bytes);
  // A synchronous write belongs inside HttpExtensionProc, on its thread.
  if (!call.inCall_) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
  // Bytes before the status line would be a response of the module's own framing.
  if (call.phase_ == Phase::BeforeHeader) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
  if (call.peerHasReset_()) return call.Fail(HSE_ERROR_CONNECTION_RESET);
  const std::string_view data(static_cast<const char*>(buffer), *bytes);
  if (call.phase_ == Phase::InHeader) {
    call.header_.append(data);
    call.EndHeaderIfComplete();
  } else {
    call.page_.append(data);
  }
  return TRUE;
}

BOOL ModuleCall::ServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, void* data) {
  ModuleCall& call = Of(connection);
  if (request == HSE_REQ_APPEND_LOG) {
    if (buffer == nullptr || size == nullptr) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
    LogModuleLine(std::string_view(static_cast<const char*>(buffer), *size), call.room_);
    return TRUE;
  }
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
      if (!call.inCall_) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
      return call.SendResponseHeader(static_cast<const char*>(buffer), size, static_cast<const char*>(data));
    case HSE_REQ_SEND_RESPONSE_HEADER_EX:
      if (!call.inCall_) return call.Fail(HSE_ERROR_INVALID_PARAMETER);
      return call.SendResponseHeaderEx(static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer));
    case HSE_REQ_IO_COMPLETION:
      return call.RegisterCompletion(buffer, data);
    case HSE_REQ_DONE_WITH_SESSION:
      return call.DoneWithSession(static_cast<const DWORD*>(buffer));
    default:
      return call.Fail(HSE_ERROR_INVALID_PARAMETER);
  }
}

BOOL ModuleCall::WriteAsync(const void* buffer, DWORD size) {
  // Copied before the checks: the module's buffer is its own again once
  // the call returns, and no copy is made under the lock.
  std::string bytes(static_cast<const char*>(buffer), size);
  // Handed over under the lock: once the module is done, and the connection
  // may go, no write is on its way to it.
  Hold hold(asyncMutex_);
  DWORD error = 0;
  if (!async_.open || async_.completion == nullptr) {
    error = HSE_ERROR_INVALID_PARAMETER;
  } else if (async_.ended) {
    error = HSE_ERROR_CONNECTION_RESET;
  } else if (async_.writing) {
    error = HSE_ERROR_BUSY;
  }
  if (error != 0) {
    block_.dwLastError = error;
    return FALSE;
  }
  async_.writing = true;
  sink_.StreamWrite(std::move(bytes));
  return TRUE;
}

BOOL ModuleCall::RegisterCompletion(void* completion, void* context) {
  if (completion == nullptr) return Fail(HSE_ERROR_INVALID_PARAMETER);
  PFN_HSE_IO_COMPLETION function = nullptr;
  static_assert(sizeof function == sizeof completion);
  std::memcpy(&function, &completion, sizeof function);
  Hold hold(asyncMutex_);
  if (!async_.open) {
    block_.dwLastError = HSE_ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  async_.completion = function;
  async_.context = context;
  return TRUE;
}

BOOL ModuleCall::DoneWithSession(const DWORD* status) {
  const bool ok = status == nullptr || *status != HSE_STATUS_ERROR;
  // A completion running on another thread (an error completion can begin
  // at any moment) returns first: once this returns none runs and none
  // follows, and the module may free what its completion uses. Called from
  // the completion itself, there is nothing to wait for.
  const std::thread::id caller = std::this_thread::get_id();
  for (bool waited = false;; waited = true) {
    {
      Hold hold(asyncMutex_);
      if (waited) --async_.waiting;
      // Only once, and never with a write outstanding unless an error
      // completion has made it void.
      if (!async_.open || (async_.writing && !async_.ended)) {
        block_.dwLastError = HSE_ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      if (async_.completing == std::thread::id() || async_.completing == caller) {
        async_.open = false;
        async_.ended = true;
        break;
      }
      ++async_.waiting;
    }
    completionRuns_.wait(true, std::memory_order_relaxed);
  }
  // After the lock: the connection may be gone as soon as this is handed
  // over, and nothing here may touch it after. Until then it cannot go,
  // as only this ends it.
  sink_.StreamDone(ok);
  return TRUE;
}

BOOL ModuleCall::SendResponseHeaderEx(const HSE_SEND_HEADER_EX_INFO* info) {
  if (info == nullptr || phase_ != Phase::BeforeHeader) return Fail(HSE_ERROR_INVALID_PARAMETER);
  if (info->pszStatus != nullptr) {
    statusLine_.assign(info->pszStatus,
                       info->cchStatus > 0 ? strnlen(info->pszStatus, info->cchStatus) : std::strlen(info->pszStatus));
  }
  if (info->pszHeader != nullptr) {
    header_.assign(info->pszHeader,
                   info->cchHeader > 0 ? strnlen(info->pszHeader, info->cchHeader) : std::strlen(info->pszHeader));
  }
  keepConnection_ = info->fKeepConn != FALSE;
  // The header is whole, with its blank line or without: what follows is page.
  phase_ = Phase::InHeader;
  EndHeaderIfComplete();
  if (phase_ == Phase::InHeader) {
    if (!header_.empty() && !header_.ends_with("\r\n")) header_.append("\r\n");
    phase_ = Phase::InBody;
  }
  if (peerHasReset_()) return Fail(HSE_ERROR_CONNECTION_RESET);
  return TRUE;
}

BOOL ModuleCall::SendResponseHeader(const char* statusLine, const DWORD* size, const char* headerText) {
  if (phase_ != Phase::BeforeHeader) return Fail(HSE_ERROR_INVALID_PARAMETER);
  if (statusLine != nullptr) {
    statusLine_.assign(statusLine, size != nullptr && *size > 0 ? strnlen(statusLine, *size) : std::strlen(statusLine));
  }
  if (headerText == nullptr) {
    phase_ = Phase::InBody;  // no header text: the header block is complete
  } else {
    header_.assign(headerText);
    phase_ = Phase::InHeader;
    EndHeaderIfComplete();
  }
  if (peerHasReset_()) return Fail(HSE_ERROR_CONNECTION_RESET);
  return TRUE;
}

void ModuleCall::EndHeaderIfComplete() {
  const size_t end = HeaderBlockEnd(header_);
  if (end == std::string::npos) return;
  page_.append(header_, end);
  header_.resize(end - 2);
  phase_ = Phase::InBody;
}

}  // namespace vesk::server
