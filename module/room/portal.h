// The portal's service addresses: scheme and host, no trailing slash.
// An operator sets them when building (VESK_PORTAL_*_URL in CMake).
#ifndef VESK_ROOM_PORTAL_H
#define VESK_ROOM_PORTAL_H

#ifndef VESK_PORTAL_HOME_URL
#define VESK_PORTAL_HOME_URL "http://www.example.com"
#endif
#ifndef VESK_PORTAL_CHAT_URL
#define VESK_PORTAL_CHAT_URL "http://chat.example.com"
#endif
#ifndef VESK_PORTAL_SHOP_URL
#define VESK_PORTAL_SHOP_URL "http://shop.example.com"
#endif
#ifndef VESK_PORTAL_MAIL_URL
#define VESK_PORTAL_MAIL_URL "http://mail.example.com"
#endif
#ifndef VESK_PORTAL_CARD_URL
#define VESK_PORTAL_CARD_URL "http://card.example.com"
#endif

namespace vesk {

inline constexpr char PortalHomeUrl[] = VESK_PORTAL_HOME_URL;
inline constexpr char PortalChatUrl[] = VESK_PORTAL_CHAT_URL;
inline constexpr char PortalShopUrl[] = VESK_PORTAL_SHOP_URL;
inline constexpr char PortalMailUrl[] = VESK_PORTAL_MAIL_URL;
inline constexpr char PortalCardUrl[] = VESK_PORTAL_CARD_URL;

}  // namespace vesk

#endif  // VESK_ROOM_PORTAL_H
