// The portal's service addresses: scheme and host, no trailing slash.
// An operator sets them when building (VESK_PORTAL_*_URL in CMake). Left
// empty, the room stands alone: every portal link leads to its own login
// page, the site's root.
#ifndef VESK_ROOM_PORTAL_H
#define VESK_ROOM_PORTAL_H

#ifndef VESK_PORTAL_HOME_URL
#define VESK_PORTAL_HOME_URL ""
#endif
#ifndef VESK_PORTAL_CHAT_URL
#define VESK_PORTAL_CHAT_URL ""
#endif
#ifndef VESK_PORTAL_SHOP_URL
#define VESK_PORTAL_SHOP_URL ""
#endif
#ifndef VESK_PORTAL_MAIL_URL
#define VESK_PORTAL_MAIL_URL ""
#endif
#ifndef VESK_PORTAL_CARD_URL
#define VESK_PORTAL_CARD_URL ""
#endif

namespace vesk {

// The prefix a path is appended to: "" when standalone, so "/" + path
// stays on the site.
inline constexpr char PortalHomeBase[] = VESK_PORTAL_HOME_URL;
inline constexpr char PortalChatBase[] = VESK_PORTAL_CHAT_URL;
inline constexpr char PortalShopBase[] = VESK_PORTAL_SHOP_URL;
inline constexpr char PortalMailBase[] = VESK_PORTAL_MAIL_URL;
inline constexpr char PortalCardBase[] = VESK_PORTAL_CARD_URL;

// True when no portal address was set at build time.
inline constexpr bool PortalIsStandalone(const char* base) { return base[0] == '\0'; }

// The address a bare link leads to: the portal's, or the site's root.
inline constexpr const char* PortalHomeUrl = PortalIsStandalone(PortalHomeBase) ? "/" : PortalHomeBase;
inline constexpr const char* PortalChatUrl = PortalIsStandalone(PortalChatBase) ? "/" : PortalChatBase;
inline constexpr const char* PortalShopUrl = PortalIsStandalone(PortalShopBase) ? "/" : PortalShopBase;
inline constexpr const char* PortalMailUrl = PortalIsStandalone(PortalMailBase) ? "/" : PortalMailBase;
inline constexpr const char* PortalCardUrl = PortalIsStandalone(PortalCardBase) ? "/" : PortalCardBase;

}  // namespace vesk

#endif  // VESK_ROOM_PORTAL_H
