// The pages a room's copy of the module only reads, shared by every room.
//
// Each room loads a private copy of the module so that its statics are its
// own; left alone, every copy's code and constants would sit in pages of
// their own, and many rooms would keep the caches busy with the same bytes.
// After the loader has mapped a copy, its segments that are never written
// (the code and the constants) are mapped again from one sealed memory file
// holding the same image, the same for every copy of it; the copy's writable
// data stays its own. The image is the copy's own bytes, sealed: a library
// rewritten on disk changes no room's code.
#ifndef VESK_SERVER_SHARED_CODE_H
#define VESK_SERVER_SHARED_CODE_H

#include <memory>
#include <string_view>

namespace vesk::server {

class SharedImage;

// Maps the read-only segments of the loaded copy `handle`, made from the
// bytes `image` in the memory file `copyFd`, from the image every copy of
// these bytes shares, and frees the copy's own pages of them. Null when
// they stay the copy's own (said once on stderr): a library with text
// relocations, segments that do not fall on page boundaries, bytes that
// differ, a mapping that fails. The result is held while the copy is loaded.
std::shared_ptr<const SharedImage> ShareReadOnlyPages(void* handle, int copyFd, std::string_view image);

}  // namespace vesk::server

#endif
