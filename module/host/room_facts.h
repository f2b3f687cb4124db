/* What the chat module and the web server that hosts it both hold to,
 * beside their interface (host/extension.h): the operator's limits on
 * stays, the hosts pictures may come from and a site's first lines,
 * which the server hands to the module in the environment before it
 * loads it, and the module's commands, by which the server counts
 * requests.
 * Plain C, so either side can be built alone.
 */
#ifndef VESK_HOST_ROOM_FACTS_H
#define VESK_HOST_ROOM_FACTS_H

/* Each limit: its environment variable, its default and its range. The
 * server refuses a flag out of range; the module keeps the default for a
 * variable that is unset, not a number or out of range. */

/* Users the room admits when it starts; the room-capacity command may
 * change it later within the same range. */
#define VESK_CAPACITY_VARIABLE "VESK_CAPACITY"
#define VESK_CAPACITY_DEFAULT 40
#define VESK_CAPACITY_LEAST 6
#define VESK_CAPACITY_MOST 60

/* Lines one address may post at once, and as many more over every
 * VESK_FLOOD_SECONDS; 0: no flood control. */
#define VESK_FLOOD_LINES_VARIABLE "VESK_FLOOD_LINES"
#define VESK_FLOOD_LINES_DEFAULT 10
#define VESK_FLOOD_LINES_LEAST 0
#define VESK_FLOOD_LINES_MOST 1000

#define VESK_FLOOD_SECONDS_VARIABLE "VESK_FLOOD_SECONDS"
#define VESK_FLOOD_SECONDS_DEFAULT 15
#define VESK_FLOOD_SECONDS_LEAST 1
#define VESK_FLOOD_SECONDS_MOST 3600

/* Lines the whole room takes beyond a person's pace: as many at once, and
 * as many more over every VESK_FLOOD_SECONDS (module/room/room_rate.h); 0,
 * or no flood control: no room-wide rate. */
#define VESK_ROOM_LINES_VARIABLE "VESK_ROOM_LINES"
#define VESK_ROOM_LINES_DEFAULT 300
#define VESK_ROOM_LINES_LEAST 0
#define VESK_ROOM_LINES_MOST 10000

/* Live stays one address may hold, in all the rooms of a host that counts
 * them together (VESK_SEATS_METHOD in host/extension.h); 0: no limit. */
#define VESK_STAYS_PER_ADDRESS_VARIABLE "VESK_STAYS_PER_ADDRESS"
#define VESK_STAYS_PER_ADDRESS_DEFAULT 8
#define VESK_STAYS_PER_ADDRESS_LEAST 0
#define VESK_STAYS_PER_ADDRESS_MOST 70

/* Wrong supervisor passwords one address may give within the window; 0: no
 * limit. */
#define VESK_PASSWORD_TRIES_VARIABLE "VESK_PASSWORD_TRIES"
#define VESK_PASSWORD_TRIES_DEFAULT 5
#define VESK_PASSWORD_TRIES_LEAST 0
#define VESK_PASSWORD_TRIES_MOST 1000

/* The window, in seconds. */
#define VESK_PASSWORD_WINDOW_VARIABLE "VESK_PASSWORD_WINDOW"
#define VESK_PASSWORD_WINDOW_DEFAULT 600
#define VESK_PASSWORD_WINDOW_LEAST 1
#define VESK_PASSWORD_WINDOW_MOST 86400

/* The hosts besides the room's own that pictures in lines may come from
 * (host names or addresses, any port), separated by blanks; unset: none. */
#define VESK_IMAGE_HOSTS_VARIABLE "VESK_IMAGE_HOSTS"

/* A site's first lines: the path of a file like a room's first-lines.txt
 * that a room of the site starts with when its own folder has none it can
 * take. Unset or empty (a server of one room): the installation notes. */
#define VESK_SITE_FIRST_LINES_VARIABLE "VESK_SITE_FIRST_LINES"

/* The module's commands, in the order of its command table (the module
 * checks that at compile time); the server labels its request counts with
 * them. A request naming no command runs VESK_DEFAULT_COMMAND. */
#define VESK_COMMAND_NAMES                                                                                            \
  "Chat", "Chat2", "ODefault2", "ODefault", "Whoin", "Leaving", "Gopendaro", "DataCheck2", "DataCheck", "DataCheck0", \
      "Default", "Default2", "Config", "OWho", "ORoom", "OStream", "OPost", "OLeave", "OTakeOver"
#define VESK_DEFAULT_COMMAND "Default"

/* The moderation acts (VESK_ACT_* in host/extension.h), in their order:
 * the label of each act's counter in the server's metrics. */
#define VESK_ACT_NAMES                                                                                                 \
  "expel", "freeze", "unfreeze", "freeze_ended", "ban", "lift_ban", "ban_ended", "trust", "distrust", "room_master",   \
      "revoke_master", "attack", "show_address", "slow_mode", "warn", "clear", "login", "login_failed", "remove_line", \
      "report"

#endif /* VESK_HOST_ROOM_FACTS_H */
