#pragma once

#include <httplib.h>

namespace moxie::server {

// cpp-httplib's server with connections that end gracefully. When the server closes a connection
// while the client is still sending (a request refused before its body was read, a request line
// it cannot parse), closing at once makes the client's system answer the late bytes with a reset,
// and the client loses the reply it was about to read. Here the server shuts down its sending
// side and reads what the client still sends, for a bounded time and size, before closing.
class HttpServer : public httplib::Server {
 public:
  // Ends the current connection after the reply now being made, without reading the rest of the
  // request. Only for handlers that run on the connection's thread (pre-routing, routes).
  static void closeAfterReply();

  // What a closing connection still reads from its client at most.
  static constexpr int kDrainMillis = 2000;
  static constexpr size_t kDrainBytes = 4 << 20;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace moxie::server
