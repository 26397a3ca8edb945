#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

namespace moxie::server {

// What one client may hold of the server.
struct HttpLimits {
  // The request line and headers together.
  size_t headBytes = 32 * 1024;
  size_t headerLines = 100;
  // From a request's first byte to the end of its head (and of a small body).
  std::chrono::milliseconds headTime{10'000};
  // What a body or an answer must average, in bytes per second, once `rateGrace` has passed.
  size_t minRate = 16 * 1024;
  std::chrono::milliseconds rateGrace{10'000};
  // Open connections from one address, and in all; a trusted proxy's are not counted.
  // Half the workers: slow bodies from one address cannot hold them all.
  size_t connectionsPerAddress = 32;
  size_t connections = 4096;
  // Workers, each serving one request at a time.
  size_t workers = 64;
  // Byte ranges one request may ask for; more, or overlapping ones, get the whole file.
  size_t ranges = 4;
  // Addresses of reverse proxies whose X-Forwarded-For names the client.
  std::vector<std::string> trustedProxies;
};

// cpp-httplib's server, with the waiting taken off its workers. The library gives a connection a
// worker for its whole life: while its request head trickles in, while its body does, and while it
// idles between requests, so a few dozen slow clients held every worker. Here one thread of
// epoll watches every connection and a worker gets it only once its request head (and a small body)
// has arrived whole, within limits of size and time; a body or an answer that then comes or goes
// slower than a minimum rate ends the connection. Connections per address and in all are capped.
// A connection that ends while its client still sends is closed gracefully: the server's side shuts
// first and what the client still sends is read, for a bounded time and size, so that its system
// does not reset the connection before it read the answer.
class HttpServer : public httplib::Server {
 public:
  using Limits = HttpLimits;

  // A body up to this size is read before a worker takes the request.
  static constexpr size_t kInlineBody = 64 * 1024;
  // What a closing connection still reads from its client at most.
  static constexpr int kDrainMillis = 2000;
  static constexpr size_t kDrainBytes = 4 << 20;

  explicit HttpServer(Limits limits = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Ends the current connection after the reply now being made, without reading the rest of the
  // request. Only for handlers that run on the connection's thread (pre-routing, routes).
  static void closeAfterReply();

  // Stops listening, ends the connections that wait for a request and the requests still arriving;
  // requests being answered finish.
  void stop();
  // Once listening has ended: waits for the requests being answered, then lets every connection go.
  void finish();

 private:
  class Connections;
  bool process_and_close_socket(socket_t sock) override;

  Limits m_limits;
  std::unique_ptr<Connections> m_connections;
};

}  // namespace moxie::server
