// The read-only pages of the rooms' module copies, mapped from one image.
#include "rooms/shared_code.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace vesk::server {

// One library image in a sealed memory file, and a view of it to compare
// the next copy's bytes against. Its pages are the ones every copy maps.
class SharedImage {
 public:
  SharedImage(int fd, const char* view, size_t size) : fd_(fd), view_(view), size_(size) {}
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;
  ~SharedImage() {
    ::munmap(const_cast<char*>(view_), size_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  std::string_view bytes() const { return {view_, size_}; }

 private:
  int fd_;
  const char* view_;
  size_t size_;
};

namespace {

// A page range of the loaded copy, and where it lies in the image.
struct Range {
  uintptr_t start = 0;
  size_t length = 0;
  uint64_t offset = 0;
  int protection = 0;
};

std::mutex imagesMutex;
std::vector<std::weak_ptr<SharedImage>> images;  // guarded by imagesMutex

std::shared_ptr<SharedImage> MakeImage(std::string_view bytes, std::string& why) {
  const int fd = ::memfd_create("vesk.so (shared)", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    why = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // Sealed, nothing can change the code of a room that maps it.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  void* view = MAP_FAILED;
  if (done != bytes.size() || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0 ||
      (view = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0)) == MAP_FAILED) {
    why = std::string("the shared image: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<SharedImage>(fd, static_cast<const char*>(view), bytes.size());
}

// The image of these bytes that copies loaded before share, or a new one.
std::shared_ptr<SharedImage> ImageOf(std::string_view bytes, std::string& why) {
  std::lock_guard hold(imagesMutex);
  std::erase_if(images, [](const std::weak_ptr<SharedImage>& image) { return image.expired(); });
  for (const std::weak_ptr<SharedImage>& held : images) {
    std::shared_ptr<SharedImage> image = held.lock();
    if (image && image->bytes() == bytes) return image;
  }
  std::shared_ptr<SharedImage> image = MakeImage(bytes, why);
  if (image) images.push_back(image);
  return image;
}

// The segments the loader mapped from the file and nobody writes, whole
// pages each; false, with `why`, when one of them cannot be shared.
bool ReadOnlyRanges(std::string_view image, size_t page, std::vector<Range>& ranges,
                    std::vector<std::pair<uint64_t, uint64_t>>& writtenFilePages, std::string& why) {
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return why = "no ELF header", false;
  std::memcpy(&header, image.data(), sizeof header);
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > image.size()) {
    return why = "no program headers", false;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  std::memcpy(segments.data(), image.data() + header.e_phoff, segments.size() * sizeof(Elf64_Phdr));
  const auto down = [page](uint64_t at) { return at / page * page; };
  const auto up = [page](uint64_t at) { return (at + page - 1) / page * page; };
  std::vector<std::pair<uint64_t, uint64_t>> writtenPages;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_DYNAMIC) {
      if (segment.p_offset + segment.p_filesz > image.size()) return why = "a dynamic section past the end", false;
      for (uint64_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
           at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, image.data() + at, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_TEXTREL || (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL) != 0)) {
          return why = "the library has text relocations", false;
        }
      }
    }
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
      writtenPages.emplace_back(down(segment.p_vaddr), up(segment.p_vaddr + segment.p_memsz));
      writtenFilePages.emplace_back(down(segment.p_offset), up(segment.p_offset + segment.p_filesz));
    }
  }
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    if ((segment.p_flags & PF_R) == 0) return why = "a segment that cannot be read", false;
    if (segment.p_vaddr % page != segment.p_offset % page || segment.p_filesz != segment.p_memsz ||
        segment.p_offset + segment.p_filesz > image.size()) {
      return why = "a segment that is not whole pages of the file", false;
    }
    Range range{.start = down(segment.p_vaddr),
                .length = up(segment.p_vaddr + segment.p_memsz) - down(segment.p_vaddr),
                .offset = down(segment.p_offset),
                .protection = PROT_READ | ((segment.p_flags & PF_X) != 0 ? PROT_EXEC : 0)};
    for (const auto& [begin, end] : writtenPages) {
      if (range.start < end && begin < range.start + range.length) {
        return why = "a read-only segment shares a page with data", false;
      }
    }
    if (range.length > 0) ranges.push_back(range);
  }
  return true;
}

// Gives back the copy's own pages of a range now mapped from the image:
// all but its first page (the loader reads the header there) and those
// its data still maps.
void FreeCopyPages(int copyFd, const Range& range, size_t page,
                   const std::vector<std::pair<uint64_t, uint64_t>>& writtenFilePages) {
  uint64_t run = 0;
  uint64_t runEnd = 0;
  const auto punch = [&] {
    if (runEnd > run) {
      ::fallocate(copyFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(run),
                  static_cast<off_t>(runEnd - run));
    }
  };
  for (uint64_t at = range.offset; at < range.offset + range.length; at += page) {
    const bool kept = at == 0 || std::any_of(writtenFilePages.begin(), writtenFilePages.end(), [at](const auto& pages) {
                        return at >= pages.first && at < pages.second;
                      });
    if (kept) {
      punch();
      run = runEnd = at + page;
    } else {
      if (runEnd != at) run = at;
      runEnd = at + page;
    }
  }
  punch();
}

// Whether the loaded bytes at `loaded` are `expected`. Read by the kernel,
// a piece at a time: the copy's constants hold the redzones the address
// sanitizer keeps between globals, which are bytes like any other here.
bool SameBytes(const void* loaded, std::string_view expected) {
  std::vector<char> piece(64 * 1024);
  for (size_t done = 0; done < expected.size();) {
    const size_t length = std::min(piece.size(), expected.size() - done);
    iovec local{piece.data(), length};
    iovec remote{const_cast<char*>(static_cast<const char*>(loaded)) + done, length};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length) ||
        std::memcmp(piece.data(), expected.data() + done, length) != 0) {
      return false;
    }
    done += length;
  }
  return true;
}

}  // namespace

std::shared_ptr<const SharedImage> ShareReadOnlyPages(void* handle, int copyFd, std::string_view image) {
  static std::atomic<bool> said{false};
  std::string why;
  const auto keepOwn = [&why]() -> std::shared_ptr<const SharedImage> {
    if (!said.exchange(true, std::memory_order_relaxed)) {
      LogError("the rooms' copies of the module keep code pages of their own: " + why);
    }
    return nullptr;
  };
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  link_map* loaded = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &loaded) != 0 || loaded == nullptr || loaded->l_addr % page != 0) {
    why = "the copy's load address is unknown";
    return keepOwn();
  }
  std::vector<Range> ranges;
  std::vector<std::pair<uint64_t, uint64_t>> writtenFilePages;
  if (!ReadOnlyRanges(image, page, ranges, writtenFilePages, why)) return keepOwn();
  std::shared_ptr<SharedImage> shared = ImageOf(image, why);
  if (!shared) return keepOwn();
  for (const Range& range : ranges) {
    void* target = reinterpret_cast<void*>(loaded->l_addr + range.start);
    void* fresh =
        ::mmap(nullptr, range.length, range.protection, MAP_PRIVATE, shared->fd(), static_cast<off_t>(range.offset));
    if (fresh == MAP_FAILED) {
      why = std::string("mmap: ") + std::strerror(errno);
      return keepOwn();
    }
    // What the copy runs now and what it will run must be the same bytes:
    // the swap may happen under a thread of the copy's own. Compared through
    // the image's own view, the fresh mapping is not touched, and each room
    // faults in only the pages it runs.
    if (!SameBytes(target, shared->bytes().substr(range.offset, range.length))) {
      ::munmap(fresh, range.length);
      why = "the loaded copy differs from its file";
      return keepOwn();
    }
    // One step, so that the range is never unmapped: the fresh mapping
    // takes the copy's place.
    if (::mremap(fresh, range.length, range.length, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
      why = std::string("mremap: ") + std::strerror(errno);
      ::munmap(fresh, range.length);
      return keepOwn();
    }
    FreeCopyPages(copyFd, range, page, writtenFilePages);
  }
  return shared;
}

}  // namespace vesk::server
