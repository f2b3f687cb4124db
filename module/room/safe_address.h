// Whether an address the room writes into a link or a script may be
// followed: one of http or https, or one without a scheme (a path on this
// site). The scheme is read as browsers read it: blanks and control bytes
// before it and tabs or line breaks inside it do not count, letters in any
// case.
#ifndef VESK_ROOM_SAFE_ADDRESS_H
#define VESK_ROOM_SAFE_ADDRESS_H

#include <string_view>

namespace vesk {

bool IsSafeAddress(std::string_view address);

}  // namespace vesk

#endif  // VESK_ROOM_SAFE_ADDRESS_H
