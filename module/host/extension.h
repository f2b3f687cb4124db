/* The interface between the chat module and the web server that hosts it.
 *
 * The web server loads the module, calls GetExtensionVersion once and then
 * HttpExtensionProc once per request, handing it an EXTENSION_CONTROL_BLOCK:
 * the request as received plus the host services the module calls back,
 * each given the block's ConnID. Plain C, so either side can be built alone.
 *
 * A request is synchronous unless HttpExtensionProc returns
 * HSE_STATUS_PENDING: then the block stays valid, and the request open,
 * until the module calls ServerSupportFunction with
 * HSE_REQ_DONE_WITH_SESSION, from any thread. While it is pending:
 * - the module writes with WriteClient and HSE_IO_ASYNC, from any thread,
 *   once it has registered a completion with HSE_REQ_IO_COMPLETION; one
 *   write may be outstanding at a time, and the server keeps the module's
 *   buffer only until the call returns (it takes a copy);
 * - the completion runs on a server thread, never inside the module's own
 *   call and never twice at once for one request: once per accepted write
 *   (dwError 0), and exactly once with an error when the request can go no
 *   further (the client has gone, the server stops, the request wrote
 *   nothing for the server's limit, or the server ends it to make room for
 *   newer open responses), whether or not a write is
 *   outstanding; nothing follows an error completion but the module's
 *   HSE_REQ_DONE_WITH_SESSION, which it may call from the completion;
 * - HSE_REQ_DONE_WITH_SESSION called on another thread while a completion
 *   runs (an error completion may begin at any moment) returns once that
 *   completion has returned: when it returns, no completion runs but the
 *   one it is called from, if any, and none follows. Only then may the
 *   module free what its completion uses; so it calls it holding none of
 *   the locks its completion takes;
 * - a response whose header text has no Content-Length goes out chunked
 *   (close-delimited to an HTTP/1.0 client).
 * No host service blocks on the network.
 */
#ifndef VESK_HOST_EXTENSION_H
#define VESK_HOST_EXTENSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint32_t DWORD;
typedef void* HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Interface version reported by GetExtensionVersion: major 2, minor 0. */
#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((DWORD)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Results of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_PENDING 3 /* the module ends the request later */
#define HSE_STATUS_ERROR 4

/* WriteClient flags. */
#define HSE_IO_SYNC 0x00000001u  /* within HttpExtensionProc only */
#define HSE_IO_ASYNC 0x00000002u /* a pending request's write; completes later */

/* ServerSupportFunction requests. */
#define HSE_REQ_SEND_RESPONSE_HEADER 3
/* buffer: a DWORD, HSE_STATUS_SUCCESS or HSE_STATUS_ERROR (an error closes
 * the connection), or NULL for success. Ends a pending request; the block
 * is the server's again. It waits for a completion running on another
 * thread, as above. Never with a write outstanding. */
#define HSE_REQ_DONE_WITH_SESSION 4
/* buffer: the PFN_HSE_IO_COMPLETION; data: the context it is called with. */
#define HSE_REQ_IO_COMPLETION 1005
/* buffer: an HSE_SEND_HEADER_EX_INFO. */
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016
/* buffer holds *size bytes of one line (no line feed) for the server's log;
 * the server keeps it to printable text. */
#define HSE_REQ_APPEND_LOG 1003

/* Reasons a host service failed, left in dwLastError. */
#define HSE_ERROR_INSUFFICIENT_BUFFER 122
#define HSE_ERROR_INVALID_INDEX 1413 /* unknown server variable */
#define HSE_ERROR_INVALID_PARAMETER 87
#define HSE_ERROR_CONNECTION_RESET 10054 /* the client reset the connection */
#define HSE_ERROR_WRITE_FAULT 29
#define HSE_ERROR_OPERATION_ABORTED 995 /* the server stops, or unloads the module */
#define HSE_ERROR_TIMEOUT 1460          /* a pending request wrote nothing too long */
#define HSE_ERROR_BUSY 170              /* a write is already outstanding */
#define HSE_ERROR_NOT_ENOUGH_QUOTA 1816 /* the server ended an open response to make room for a newer one */

typedef struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

/* A pending request's completion: cbIO bytes of the write were sent, or
 * dwError says why the request can go no further (cbIO is then 0). */
typedef void (*PFN_HSE_IO_COMPLETION)(EXTENSION_CONTROL_BLOCK* ecb, void* context, DWORD cbIO, DWORD dwError);

/* HSE_REQ_SEND_RESPONSE_HEADER_EX: the status line and the header text
 * ("Name: value\r\n"..., ending in the blank line or not) with their
 * lengths, and whether the connection may serve a further request. */
typedef struct HSE_SEND_HEADER_EX_INFO {
  const char* pszStatus;
  const char* pszHeader;
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
} HSE_SEND_HEADER_EX_INFO;

struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;                /* sizeof(EXTENSION_CONTROL_BLOCK) */
  HCONN ConnID;                /* the host's handle of this request */
  DWORD dwHttpStatusCode;      /* status the module reports, for the host's log */
  const char* lpszMethod;      /* "GET", "POST", ... */
  const char* lpszQueryString; /* text after the first "?", undecoded; "" if none */
  DWORD cbTotalBytes;          /* whole body length */
  DWORD cbAvailable;           /* body bytes already at lpbData */
  const unsigned char* lpbData;
  DWORD dwLastError; /* set by the host when a service returns FALSE */

  /* Copies the variable, zero-terminated, into buffer; *size is the buffer's
   * size in, the bytes written (with the zero) out. FALSE for an unknown
   * name or too small a buffer. */
  BOOL (*GetServerVariable)(HCONN conn, const char* name, void* buffer, DWORD* size);
  /* Sends *bytes bytes. HSE_IO_SYNC (or 0): within HttpExtensionProc;
   * FALSE unless all were taken. HSE_IO_ASYNC: on a pending request;
   * TRUE when the write is taken, and its completion follows. */
  BOOL (*WriteClient)(HCONN conn, const void* buffer, DWORD* bytes, DWORD flags);
  /* Reads up to *size further body bytes; *size is what arrived. */
  BOOL (*ReadClient)(HCONN conn, void* buffer, DWORD* size);
  /* HSE_REQ_SEND_RESPONSE_HEADER: buffer is the status line ("200 OK"),
   * data the header text ("Name: value\r\n"...) or NULL.
   * HSE_REQ_APPEND_LOG: buffer and *size are the line, data is NULL.
   * The others: as their definitions above say. */
  BOOL (*ServerSupportFunction)(HCONN conn, DWORD request, void* buffer, DWORD* size, void* data);
};

/* The room's status, for the host's health check and metrics.
 *
 * The host asks with HttpExtensionProc and lpszMethod VESK_STATUS_METHOD,
 * a method no client can send (the host hands the module only GET and
 * POST from the network); the request never reaches the command table.
 * The module answers by calling ServerSupportFunction once with
 * HSE_REQ_VESK_REPORT_STATUS, buffer a VESK_ROOM_STATUS, *size its size
 * (equal to its cbSize: the size of the struct the module was built with,
 * which later versions grow only at the end), and returns
 * HSE_STATUS_SUCCESS. Counters only grow while the module is
 * loaded. */
#define VESK_STATUS_METHOD "VESK-STATUS"
#define HSE_REQ_VESK_REPORT_STATUS 0x56534B01u /* vendor-defined */

/* The room's close: the host serves it no more (a site's operator took it
 * away) and unloads the module once its open responses are done.
 *
 * The host asks with HttpExtensionProc and lpszMethod VESK_CLOSE_METHOD,
 * lpbData holding the cbTotalBytes bytes (all available) of the page that
 * stands in the room's place, HTML in the room's charset. The module ends
 * every open response with that page as it ends one for a stay that
 * ended, answers with it any request for one that comes after (already on
 * its way as the room closed), and returns HSE_STATUS_SUCCESS having sent
 * nothing.
 * A module that answers otherwise (a page, an error) cannot: the host
 * ends its open responses itself, with an error completion. */
#define VESK_CLOSE_METHOD "VESK-CLOSE"

/* The room's state, carried from one loaded module to the next (an
 * upgrade of the module or of the host, a restart) so that no one in the
 * room notices.
 *
 * Save: the host asks with HttpExtensionProc and lpszMethod
 * VESK_SAVE_METHOD, lpszQueryString the format version it wants in decimal
 * ("" for the module's own). The module takes a copy of its room, calls
 * ServerSupportFunction once with HSE_REQ_VESK_SAVE_STATE, buffer the
 * *size bytes of the state (the host copies them), and returns
 * HSE_STATUS_SUCCESS; the room goes on serving unchanged. It writes its own
 * version (VESK_ROOM_STATUS dwStateVersion) and the one before, and
 * answers HSE_STATUS_ERROR for any other.
 *
 * Restore: before a freshly loaded module's first request the host hands
 * it the bytes with lpszMethod VESK_RESTORE_METHOD, lpbData holding the
 * cbTotalBytes bytes (all available, at most VESK_STATE_MOST). The module
 * reads its own version and the one before: it takes the room they hold
 * in place of its empty one and returns HSE_STATUS_SUCCESS. It refuses a
 * newer version, and bytes cut short, corrupt or too large: its room then
 * stays as it was loaded, empty, it says why in one HSE_REQ_APPEND_LOG
 * line, and returns HSE_STATUS_ERROR. The bytes are the module's own
 * business; the host only carries them. */
#define VESK_SAVE_METHOD "VESK-SAVE"
#define VESK_RESTORE_METHOD "VESK-RESTORE"
#define HSE_REQ_VESK_SAVE_STATE 0x56534B02u /* vendor-defined */
#define VESK_STATE_MOST (64u << 20)

/* Reasons an entry was refused, the index into dwRefusals. */
#define VESK_REFUSAL_BANNED 0      /* the address is banned */
#define VESK_REFUSAL_BAD_NICK 1    /* bytes a nickname may not hold */
#define VESK_REFUSAL_BAD_COLOR 2   /* not a colour */
#define VESK_REFUSAL_NICK_LENGTH 3 /* nickname too short or too long */
#define VESK_REFUSAL_TALK_LENGTH 4 /* line too long */
#define VESK_REFUSAL_NICK_TAKEN 5  /* someone in the room has the nickname */
#define VESK_REFUSAL_ROOM_FULL 6   /* the room is full */
#define VESK_REFUSAL_REASONS 7

/* dwFlags: what the module found in its settings file at load. */
#define VESK_STATUS_SETTINGS_READ 1u    /* the settings file was read */
#define VESK_STATUS_NO_PASSWORD 2u      /* no supervisor password: supervisor off */
#define VESK_STATUS_EXAMPLE_PASSWORD 4u /* the password is the shipped example's */

/* Moderation acts, the index into ullActs: each is also one line in the
 * server's log (HSE_REQ_APPEND_LOG). The names the host labels them with
 * are VESK_ACT_NAMES in host/room_facts.h, in this order. */
#define VESK_ACT_EXPEL 0          /* a user put out */
#define VESK_ACT_FREEZE 1         /* frozen, for a while or until thawed */
#define VESK_ACT_UNFREEZE 2       /* thawed by a room master */
#define VESK_ACT_FREEZE_ENDED 3   /* a timed freeze ran out */
#define VESK_ACT_BAN 4            /* banned, for a while or for good */
#define VESK_ACT_LIFT_BAN 5       /* a ban lifted by the supervisor */
#define VESK_ACT_BAN_ENDED 6      /* a timed ban ran out */
#define VESK_ACT_TRUST 7          /* trusted */
#define VESK_ACT_DISTRUST 8       /* trust taken back */
#define VESK_ACT_ROOM_MASTER 9    /* made room master */
#define VESK_ACT_REVOKE_MASTER 10 /* room master taken away */
#define VESK_ACT_ATTACK 11        /* a user's browser sent the attack page */
#define VESK_ACT_SHOW_ADDRESS 12  /* the supervisor read a user's address */
#define VESK_ACT_SLOW_MODE 13     /* the least interval between lines set */
#define VESK_ACT_WARN 14          /* the room's warning posted */
#define VESK_ACT_CLEAR 15         /* every line cleared */
#define VESK_ACT_LOGIN 16         /* a supervisor login */
#define VESK_ACT_LOGIN_FAILED 17  /* a supervisor login refused */
#define VESK_ACT_REMOVE_LINE 18   /* one line removed */
#define VESK_ACT_REPORT 19        /* a line or a user reported */
#define VESK_ACTS 20

typedef struct VESK_ROOM_STATUS {
  DWORD cbSize; /* the size the module fills: sizeof(VESK_ROOM_STATUS),
                   or VESK_ROOM_STATUS_SIZE_1 from a module without the
                   fields after ullFloodDrops (the host reads them 0) */
  DWORD dwFlags;
  DWORD dwUsers;                              /* users in the room now */
  DWORD dwStateVersion;                       /* newest room state format it reads and writes;
                                                 0: it carries no state (VESK_SAVE_METHOD) */
  uint64_t ullLinesPosted;                    /* public lines posted */
  uint64_t ullRefusals[VESK_REFUSAL_REASONS]; /* entries refused, by reason */
  uint64_t ullFloodDrops;                     /* lines dropped by flood control */
  /* Since the first size: */
  uint64_t ullActs[VESK_ACTS]; /* moderation acts, by VESK_ACT_* */
  uint64_t ullWordRefusals;    /* lines refused for a word of the word list */
  DWORD dwWords;               /* entries of the word list in use */
  DWORD dwReserved;            /* 0 */
} VESK_ROOM_STATUS;

/* The size of VESK_ROOM_STATUS up to ullFloodDrops, as the first modules
 * report it. */
#define VESK_ROOM_STATUS_SIZE_1 ((DWORD)(4 * sizeof(DWORD) + (2 + VESK_REFUSAL_REASONS) * sizeof(uint64_t)))

/* The seats each client address holds, counted by the host across every
 * room it serves, so that an address's limit holds for the whole server.
 *
 * Once the module is loaded the host calls HttpExtensionProc with
 * lpszMethod VESK_SEATS_METHOD (never a client's; no query, no body, no
 * server variables). A module that counts with the host registers a
 * completion and answers HSE_STATUS_PENDING: the request is its line to
 * the host for as long as it is loaded. On it, from any thread, it calls
 * ServerSupportFunction with HSE_REQ_VESK_ADDRESS_SEATS, buffer a
 * VESK_ADDRESS_SEATS and *size its size, whenever the seats of an address
 * in the room change, and to ask for one more. The call takes no lock of
 * the module's and never waits on the network, so it may be made under the
 * room's lock. Before it unloads the module the host calls the completion
 * once, with HSE_ERROR_OPERATION_ABORTED; the module calls
 * HSE_REQ_DONE_WITH_SESSION from it and uses the block no more, and the
 * host forgets the room's seats. A module that answers anything else
 * counts within each room alone. */
#define VESK_SEATS_METHOD "VESK-SEATS"
#define HSE_REQ_VESK_ADDRESS_SEATS 0x56534B03u /* vendor-defined */
#define VESK_ADDRESS_KEY_SIZE 64

typedef struct VESK_ADDRESS_SEATS {
  DWORD cbSize; /* sizeof(VESK_ADDRESS_SEATS) */
  DWORD dwHeld; /* in: seats the address holds in this room now */
  /* in: 0 to report only; otherwise one more seat is asked for, given
   * while the address holds fewer than dwLimit across the server. */
  DWORD dwLimit;
  DWORD dwGranted;    /* out: 1 when the seat was given (dwHeld + 1 count) */
  DWORD dwServerHeld; /* out: seats the address holds across the server */
  /* in: the address as the room counts it (an IPv6 client by its /64),
   * zero-terminated. */
  char szAddress[VESK_ADDRESS_KEY_SIZE];
} VESK_ADDRESS_SEATS;

/* The site's ban list: client addresses the server's operator refuses in
 * every room it serves.
 *
 * The host asks with HttpExtensionProc and lpszMethod VESK_SITE_BANS_METHOD,
 * lpbData holding the cbTotalBytes bytes (all available) of an array of
 * VESK_SITE_BAN, at most VESK_SITE_BANS_MOST of them: the whole list, in
 * place of the one it handed before (no bytes: the list is empty). The
 * module refuses entry from a listed address from then on, as it refuses a
 * banned one, ends the stays of the users in the room from one, and returns
 * HSE_STATUS_SUCCESS. A module that answers otherwise keeps no site list. */
#define VESK_SITE_BANS_METHOD "VESK-SITE-BANS"
#define VESK_SITE_BANS_MOST 100000u

typedef struct VESK_SITE_BAN {
  DWORD cbSize;        /* sizeof(VESK_SITE_BAN) */
  DWORD dwSecondsLeft; /* the ban ends by itself this long after the call; 0: never */
  /* An IPv4 address, or an IPv6 /64 as "PREFIX::/64" (the key of
   * VESK_ADDRESS_SEATS), zero-terminated. */
  char szAddress[VESK_ADDRESS_KEY_SIZE];
} VESK_SITE_BAN;

/* The room's users, for the site operator's page.
 *
 * The host asks with HttpExtensionProc and lpszMethod VESK_USERS_METHOD.
 * The module calls ServerSupportFunction once with
 * HSE_REQ_VESK_REPORT_USERS, buffer an array of VESK_ROOM_USER (the users
 * the room lists, in its order) and *size its size in bytes, and returns
 * HSE_STATUS_SUCCESS. */
#define VESK_USERS_METHOD "VESK-USERS"
#define HSE_REQ_VESK_REPORT_USERS 0x56534B05u /* vendor-defined */
#define VESK_NICK_SIZE 64

/* dwStatus of a VESK_ROOM_USER. */
#define VESK_USER_NORMAL 0
#define VESK_USER_ROOM_MASTER 1
#define VESK_USER_SUPERVISOR 2
#define VESK_USER_NO_WHISPER 3
#define VESK_USER_TRUSTED 4
#define VESK_USER_AWAY 5
#define VESK_USER_FROZEN 7

typedef struct VESK_ROOM_USER {
  DWORD cbSize;        /* sizeof(VESK_ROOM_USER) */
  DWORD dwStatus;      /* VESK_USER_* */
  DWORD dwIdleSeconds; /* since the stay's last request of its own */
  DWORD dwReserved;
  uint64_t ullStay;                      /* the stay's number in the room, which an act names */
  char szNick[VESK_NICK_SIZE];           /* the room's charset, zero-terminated */
  char szMark[8];                        /* the mark the user list shows, zero-terminated */
  char szAddress[VESK_ADDRESS_KEY_SIZE]; /* as in VESK_ADDRESS_SEATS: an IPv6 user by its /64 */
} VESK_ROOM_USER;

/* An act of the site's operator on one stay, taken without entering the
 * room: the host asks with HttpExtensionProc and lpszMethod
 * VESK_OPERATOR_METHOD, lpbData holding one VESK_OPERATOR_ACT (cbTotalBytes its
 * size, all available). The module applies it under the rules its
 * supervisor's act has, with the room's usual line, logs it with
 * HSE_REQ_APPEND_LOG and returns HSE_STATUS_SUCCESS; or returns
 * HSE_STATUS_ERROR with dwHttpStatusCode 404 (no such stay in the room),
 * 403 (the rules refuse it: the stay is the supervisor's) or 400 (an act
 * or a duration it does not take). */
#define VESK_OPERATOR_METHOD "VESK-ACT"

#define VESK_OPERATOR_EXPEL 1  /* out of the room now */
#define VESK_OPERATOR_FREEZE 2 /* may whisper to room masters only */
#define VESK_OPERATOR_BAN 3    /* on the room's ban list, and out */

typedef struct VESK_OPERATOR_ACT {
  DWORD cbSize;    /* sizeof(VESK_OPERATOR_ACT) */
  DWORD dwAct;     /* VESK_OPERATOR_* */
  DWORD dwMinutes; /* freeze and ban: how long, 1 to 40320; 0 until lifted */
  DWORD dwReserved;
  uint64_t ullStay;            /* VESK_ROOM_USER ullStay */
  char szNick[VESK_NICK_SIZE]; /* the stay's nickname, as reported */
} VESK_OPERATOR_ACT;

/* Who is in the room, for the host's directory of its rooms.
 *
 * The host asks with HttpExtensionProc and lpszMethod
 * VESK_OCCUPANTS_METHOD (never a client's; no query, no body, no server
 * variables). The module first lets the stays that ended go, as its user
 * list does (saying so in HSE_REQ_APPEND_LOG lines), then calls
 * ServerSupportFunction once, outside its locks, with
 * HSE_REQ_VESK_REPORT_OCCUPANTS, buffer a VESK_ROOM_OCCUPANTS and *size
 * its size, and returns HSE_STATUS_SUCCESS. The occupants and their
 * nicknames are the module's, valid during that call only. */
#define VESK_OCCUPANTS_METHOD "VESK-OCCUPANTS"
#define HSE_REQ_VESK_REPORT_OCCUPANTS 0x56534B04u /* vendor-defined */

typedef struct VESK_OCCUPANT {
  DWORD cbSize; /* sizeof(VESK_OCCUPANT) */
  /* the mark the room's lists show before the nickname ('@', '$', '*',
   * '%' or '#'), 0 for none */
  char chMark;
  const char* pszNick; /* CP949, zero-terminated */
} VESK_OCCUPANT;

typedef struct VESK_ROOM_OCCUPANTS {
  DWORD cbSize;      /* sizeof(VESK_ROOM_OCCUPANTS) */
  DWORD dwCount;     /* users in the room, as its lists count them */
  DWORD dwCapacity;  /* the most it lets in now */
  DWORD dwOccupants; /* entries of lpOccupants, in the lists' order */
  const VESK_OCCUPANT* lpOccupants;
} VESK_ROOM_OCCUPANTS;

typedef BOOL (*GetExtensionVersionFn)(HSE_VERSION_INFO* version);
typedef DWORD (*HttpExtensionProcFn)(EXTENSION_CONTROL_BLOCK* ecb);

/* The module's two exports. */
BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);

#ifdef __cplusplus
}
#endif

#endif /* VESK_HOST_EXTENSION_H */
