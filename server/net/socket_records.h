// Where the event loop's record of each socket goes. The loop keeps every
// record it ever made, for reuse, until it ends: made amid the sessions,
// those records would pin the pages around them long after a burst of
// connections has closed, so they are made side by side, apart from the
// rest of the heap.
#ifndef VESK_SERVER_SOCKET_RECORDS_H
#define VESK_SERVER_SOCKET_RECORDS_H

namespace vesk::server {

// While one exists on a thread, what that thread allocates with operator
// new comes from the records' region, which is never given back. Only for
// the registration of a socket with the event loop, which allocates
// nothing else.
class SocketRecordScope {
 public:
  SocketRecordScope();
  ~SocketRecordScope();
  SocketRecordScope(const SocketRecordScope&) = delete;
  SocketRecordScope& operator=(const SocketRecordScope&) = delete;
};

}  // namespace vesk::server

#endif  // VESK_SERVER_SOCKET_RECORDS_H
