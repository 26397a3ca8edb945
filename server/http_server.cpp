#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moxie::server {
namespace {

// Set by a handler on the connection's own thread, read after its reply went out.
thread_local bool t_closeAfterReply = false;

int waitFor(socket_t sock, short events, int millis) {
  pollfd entry{.fd = sock, .events = events, .revents = 0};
  int result;
  do {
    result = ::poll(&entry, 1, millis);
  } while (result < 0 && errno == EINTR);
  return result;
}

int millisOf(time_t seconds, time_t micros) {
  const auto total = static_cast<long long>(seconds) * 1000 + micros / 1000;
  return static_cast<int>(std::clamp<long long>(total, 0, 24LL * 3600 * 1000));
}

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
    port = ntohs(in6.sin6_port);
  }
  ip = text.data();
}

// A connection's stream with read and write time limits; reads are buffered, since the request
// parser reads its lines a byte at a time.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, const std::atomic<socket_t>& listening, int readMillis,
                   int writeMillis)
      : m_sock(sock),
        m_listening(listening),
        m_readMillis(readMillis),
        m_writeMillis(writeMillis) {}

  // Waits in short steps, so that a stopping server ends a client that sends slowly at once
  // instead of serving it to the end.
  bool is_readable() const override {
    if (m_begin < m_end) return true;
    int left = m_readMillis;
    do {
      if (m_listening == INVALID_SOCKET) return false;
      const int step = std::min(left, kStepMillis);
      const int result = waitFor(m_sock, POLLIN, step);
      if (result != 0) return result > 0;
      left -= step;
    } while (left > 0);
    return false;
  }
  bool is_writable() const override { return waitFor(m_sock, POLLOUT, m_writeMillis) > 0; }
  bool hasBuffered() const { return m_begin < m_end; }

  ssize_t read(char* ptr, size_t size) override {
    if (m_begin == m_end) {
      if (!is_readable()) return -1;
      if (size >= m_buffer.size()) return receive(ptr, size);
      const auto got = receive(m_buffer.data(), m_buffer.size());
      if (got <= 0) return got;
      m_begin = 0;
      m_end = static_cast<size_t>(got);
    }
    const size_t count = std::min(size, m_end - m_begin);
    std::memcpy(ptr, m_buffer.data() + m_begin, count);
    m_begin += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressOf(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressOf(address, ip, port);
  }
  socket_t socket() const override { return m_sock; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    ssize_t got;
    do {
      got = ::recv(m_sock, ptr, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  static constexpr int kStepMillis = 100;

  socket_t m_sock;
  const std::atomic<socket_t>& m_listening;
  int m_readMillis;
  int m_writeMillis;
  std::array<char, 4096> m_buffer{};
  size_t m_begin = 0;
  size_t m_end = 0;
};

// Our FIN goes out first; what the client still sends is read and dropped until it closes too,
// so its system has no reason to reset the connection before it has read our reply.
void closeGracefully(socket_t sock, const std::atomic<socket_t>& listening) {
  ::shutdown(sock, SHUT_WR);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(HttpServer::kDrainMillis);
  std::array<char, 16384> scratch{};
  size_t drained = 0;
  while (drained < HttpServer::kDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || listening == INVALID_SOCKET) break;
    const int ready = waitFor(sock, POLLIN, static_cast<int>(std::min<int64_t>(left, 100)));
    if (ready < 0) break;
    if (ready == 0) continue;
    const auto got = ::recv(sock, scratch.data(), scratch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
  ::close(sock);
}

}  // namespace

void HttpServer::closeAfterReply() {
  t_closeAfterReply = true;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, svr_sock_, millisOf(read_timeout_sec_, read_timeout_usec_),
                          millisOf(write_timeout_sec_, write_timeout_usec_));
  const auto idleLimit = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  bool graceful = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    // Wait for the next request in short steps, so that a stopping server ends idle connections.
    const auto idleSince = std::chrono::steady_clock::now();
    bool ready = false;
    while (svr_sock_ != INVALID_SOCKET &&
           std::chrono::steady_clock::now() - idleSince < idleLimit) {
      const int result = stream.hasBuffered() ? 1 : waitFor(sock, POLLIN, 100);
      if (result < 0) break;
      if (result > 0) {
        ready = true;
        break;
      }
    }
    if (!ready) break;
    bool closed = false;
    t_closeAfterReply = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (t_closeAfterReply || !ok) {
      // The client may still be sending what was not read.
      graceful = true;
      break;
    }
    if (closed || left == 1) {
      // The last request the connection may carry: anything sent after it is unread.
      graceful = stream.hasBuffered() || waitFor(sock, POLLIN, 0) > 0;
      break;
    }
  }
  t_closeAfterReply = false;
  if (graceful) {
    closeGracefully(sock, svr_sock_);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ok;
}

}  // namespace moxie::server
