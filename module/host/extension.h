/* The interface between the chat module and the web server that hosts it.
 *
 * The web server loads the module, calls GetExtensionVersion once and then
 * HttpExtensionProc once per request, handing it an EXTENSION_CONTROL_BLOCK:
 * the request as received plus the host services the module calls back,
 * each given the block's ConnID. Plain C, so either side can be built alone.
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
#define HSE_STATUS_ERROR 4

/* ServerSupportFunction requests. */
#define HSE_REQ_SEND_RESPONSE_HEADER 3
/* buffer holds *size bytes of one line (no line feed) for the server's log;
 * the server keeps it to printable text. */
#define HSE_REQ_APPEND_LOG 1003

/* Reasons a host service failed, left in dwLastError. */
#define HSE_ERROR_INSUFFICIENT_BUFFER 122
#define HSE_ERROR_INVALID_INDEX 1413 /* unknown server variable */
#define HSE_ERROR_INVALID_PARAMETER 87
#define HSE_ERROR_CONNECTION_RESET 10054 /* the client reset the connection */
#define HSE_ERROR_WRITE_FAULT 29

typedef struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;           /* sizeof(EXTENSION_CONTROL_BLOCK) */
  HCONN ConnID;           /* the host's handle of this request */
  DWORD dwHttpStatusCode; /* status the module reports, for the host's log */
  const char* lpszMethod;      /* "GET", "POST", ... */
  const char* lpszQueryString; /* text after the first "?", undecoded; "" if none */
  DWORD cbTotalBytes;          /* whole body length */
  DWORD cbAvailable;           /* body bytes already at lpbData */
  const unsigned char* lpbData;
  DWORD dwLastError;           /* set by the host when a service returns FALSE */

  /* Copies the variable, zero-terminated, into buffer; *size is the buffer's
   * size in, the bytes written (with the zero) out. FALSE for an unknown
   * name or too small a buffer. */
  BOOL (*GetServerVariable)(HCONN conn, const char* name, void* buffer, DWORD* size);
  /* Sends *bytes bytes, synchronously; FALSE unless all were sent. */
  BOOL (*WriteClient)(HCONN conn, const void* buffer, DWORD* bytes);
  /* Reads up to *size further body bytes; *size is what arrived. */
  BOOL (*ReadClient)(HCONN conn, void* buffer, DWORD* size);
  /* HSE_REQ_SEND_RESPONSE_HEADER: buffer is the status line ("200 OK"),
   * data the header text ("Name: value\r\n"...) or NULL.
   * HSE_REQ_APPEND_LOG: buffer and *size are the line, data is NULL. */
  BOOL (*ServerSupportFunction)(HCONN conn, DWORD request, void* buffer, DWORD* size, void* data);
};

/* The room's status, for the host's health check and metrics.
 *
 * The host asks with HttpExtensionProc and lpszMethod VESK_STATUS_METHOD,
 * a method no client can send (the host hands the module only GET and
 * POST from the network); the request never reaches the command table.
 * The module answers by calling ServerSupportFunction once with
 * HSE_REQ_VESK_REPORT_STATUS, buffer a VESK_ROOM_STATUS, *size its size,
 * and returns HSE_STATUS_SUCCESS. Counters only grow while the module is
 * loaded. */
#define VESK_STATUS_METHOD "VESK-STATUS"
#define HSE_REQ_VESK_REPORT_STATUS 0x56534B01u /* vendor-defined */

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
#define VESK_STATUS_SETTINGS_READ 1u     /* the settings file was read */
#define VESK_STATUS_NO_PASSWORD 2u       /* no supervisor password: supervisor off */
#define VESK_STATUS_EXAMPLE_PASSWORD 4u  /* the password is the shipped example's */

typedef struct VESK_ROOM_STATUS {
  DWORD cbSize;        /* sizeof(VESK_ROOM_STATUS) */
  DWORD dwFlags;
  DWORD dwUsers;       /* users in the room now */
  DWORD dwReserved;
  uint64_t ullLinesPosted;                    /* public lines posted */
  uint64_t ullRefusals[VESK_REFUSAL_REASONS]; /* entries refused, by reason */
  uint64_t ullFloodDrops;                     /* lines dropped by flood control */
} VESK_ROOM_STATUS;

typedef BOOL (*GetExtensionVersionFn)(HSE_VERSION_INFO* version);
typedef DWORD (*HttpExtensionProcFn)(EXTENSION_CONTROL_BLOCK* ecb);

/* The module's two exports. */
BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);

#ifdef __cplusplus
}
#endif

#endif /* VESK_HOST_EXTENSION_H */
