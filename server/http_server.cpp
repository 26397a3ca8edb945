#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/limits.h"

namespace moxie::server {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Set by a handler on the connection's own thread, read after its reply went out.
thread_local bool t_closeAfterReply = false;

int waitFor(int fd, short events, int millis) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  int result;
  do {
    result = ::poll(&entry, 1, std::max(millis, 0));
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

std::string peerOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  std::string ip;
  int port = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    addressOf(address, ip, port);
  return ip;
}

bool isAddress(const std::string& text) {
  in6_addr scratch{};
  return ::inet_pton(AF_INET, text.c_str(), &scratch) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

bool startsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// What the front of a request tells before the library parses it.
struct Head {
  size_t end = 0;    // past its blank line
  size_t lines = 0;  // header lines, the request line not counted
  std::optional<size_t> contentLength;
  bool expectsContinue = false;
};

// The head at the start of `bytes`, once it is whole. It ends where the library stops reading it:
// at the first line that is a CRLF alone. The library skips a line that ends in a bare LF, blank
// or not, and reads on from the socket, past every limit here.
std::optional<Head> headIn(const std::string& bytes) {
  const size_t blank = bytes.find("\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  Head head;
  head.end = blank + 3;
  const std::string_view all(bytes.data(), head.end);
  for (size_t start = all.find('\n') + 1; start < all.size();) {
    size_t stop = all.find('\n', start);
    if (stop == std::string_view::npos) stop = all.size();
    const std::string_view line = trimmed(all.substr(start, stop - start));
    start = stop + 1;
    if (line.empty()) continue;
    ++head.lines;
    if (startsWithNoCase(line, "content-length:")) {
      const std::string_view value = trimmed(line.substr(15));
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;  // the library answers what it cannot read
      // Too long a number is more than any body the server takes; leading zeros count for nothing.
      const std::string_view digits =
          value.substr(std::min(value.find_first_not_of('0'), value.size()));
      head.contentLength = digits.size() > 18 ? std::numeric_limits<size_t>::max()
                                              : std::stoull("0" + std::string(digits));
    } else if (startsWithNoCase(line, "expect:")) {
      head.expectsContinue = true;
    }
  }
  return head;
}

// At most `most` byte ranges, in order and apart, a suffix range ("the last N bytes") only alone.
// They are the ranges the library parsed, not the header's text: it decodes escapes in a header's
// value ("%2C" is a comma) and takes the first of several Range headers.
bool fewDistinct(const httplib::Ranges& ranges, size_t most) {
  if (ranges.size() > most) return false;
  if (ranges.size() <= 1) return true;
  long long before = -1;
  for (const auto& [first, last] : ranges) {
    if (first < 0) return false;        // a suffix among others
    if (first <= before) return false;  // out of order, or overlapping the one before
    before = last < 0 ? std::numeric_limits<long long>::max() : last;
  }
  return true;
}

// An answer written before the library has the request: the envelope the API answers with.
void refuseAtOnce(int fd, int status, const char* reason, const std::string& message) {
  const std::string body = R"({"code":)" + std::to_string(status * 10) + R"(,"message":")" +
                           message + R"(","data":null})";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8"
                             "\r\nX-Content-Type-Options: nosniff\r\nConnection: close"
                             "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  // The socket takes a small answer whole; a client that does not read it loses it.
  [[maybe_unused]] const auto sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// How many connections the limit on open files leaves room for, raising its soft value as far as
// needed and allowed. Past the limit the library's accept fails and it tries again, so further
// clients waited unaccepted in the listen queue instead of being refused, while the server's own
// files and database could not be opened.
size_t connectionsThatFit(size_t wanted, size_t workers) {
  // For the database, the files being served or written (one per worker at most) and the rest.
  const rlim_t reserve = workers + 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = wanted + reserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(limit.rlim_max, needed);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  const size_t fit = limit.rlim_cur > reserve + 1 ? limit.rlim_cur - reserve : 1;
  std::fprintf(stderr,
               "moxie.server: open files are limited to %llu: at most %zu connections, not %zu\n",
               static_cast<unsigned long long>(limit.rlim_cur), fit, wanted);
  return fit;
}

// Open connections by address and in all.
class Admission {
 public:
  bool admit(const std::string& address, bool counted, const HttpServer::Limits& limits) {
    const std::lock_guard lock(m_mutex);
    if (m_all >= limits.connections) return false;
    if (counted && m_byAddress[address] >= limits.connectionsPerAddress) return false;
    ++m_all;
    if (counted) ++m_byAddress[address];
    return true;
  }
  void release(const std::string& address, bool counted) {
    const std::lock_guard lock(m_mutex);
    --m_all;
    if (!counted) return;
    const auto it = m_byAddress.find(address);
    if (it != m_byAddress.end() && --it->second == 0) m_byAddress.erase(it);
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, size_t> m_byAddress;
  size_t m_all = 0;
};

// One client connection: with the watcher while it waits, with a worker while it is served.
struct Connection {
  Connection(int socket, std::string address, bool trusted, Admission& admission)
      : fd(socket), peer(std::move(address)), proxy(trusted), m_admission(admission) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whoever holds the connection ends it when done: a worker's queue may keep the object a while.
  void close() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    m_admission.release(peer, !proxy);
  }

  int fd;
  const std::string peer;
  const bool proxy;                        // a trusted proxy: its requests name their client
  std::string bytes;                       // read and not yet served
  Clock::time_point since = Clock::now();  // idle since, or the request's first byte, or closing
  Clock::time_point deadline = Clock::time_point::max();
  bool started = false;   // part of a request is in
  bool draining = false;  // closing: what the client still sends is read and dropped
  size_t drained = 0;
  size_t served = 0;

 private:
  Admission& m_admission;
};

// A request's stream for the library: the bytes the watcher read first, then the socket, with a
// bound on each wait and on the whole body and answer, and an end when the server stops.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(Connection& connection, const HttpServer::Limits& limits, int readMillis,
                int writeMillis, const std::atomic<bool>& stopping)
      : m_connection(connection),
        m_limits(limits),
        m_readMillis(readMillis),
        m_writeMillis(writeMillis),
        m_stopping(stopping) {}

  bool is_readable() const override {
    if (hasUnread()) return true;
    // However slowly the client sends: what came as a whole keeps up the minimum rate. A deadline
    // from the declared length let a client that declared much send a byte now and then for days.
    const auto until = std::min(Clock::now() + Millis(m_readMillis),
                                m_start + m_limits.rateGrace + allowance(m_received));
    // Waits in short steps, so that a stopping server ends a client that sends slowly at once
    // instead of serving it to the end.
    while (!m_stopping) {
      const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
      if (left <= 0) return false;
      const int result =
          waitFor(m_connection.fd, POLLIN, static_cast<int>(std::min<int64_t>(left, 100)));
      if (result != 0) return result > 0;
    }
    return false;
  }

  bool is_writable() const override {
    const auto left = std::chrono::duration_cast<Millis>(answerDeadline(0) - Clock::now()).count();
    if (left <= 0) return false;
    return waitFor(m_connection.fd, POLLOUT,
                   static_cast<int>(std::min<int64_t>(left, m_writeMillis))) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (hasUnread()) {
      const size_t count = std::min(size, m_connection.bytes.size() - m_begin);
      std::memcpy(ptr, m_connection.bytes.data() + m_begin, count);
      m_begin += count;
      return static_cast<ssize_t>(count);
    }
    while (is_readable()) {
      const ssize_t got = ::recv(m_connection.fd, ptr, size, 0);
      if (got > 0) m_received += static_cast<size_t>(got);
      if (got >= 0) return got;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (m_answerStart == Clock::time_point::max()) m_answerStart = Clock::now();
    // However slowly the client reads: the answer as a whole keeps up the minimum rate.
    if (Clock::now() > answerDeadline(size)) return -1;
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(m_connection.fd, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (sent > 0) m_written += static_cast<size_t>(sent);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressOf(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressOf(address, ip, port);
  }
  socket_t socket() const override { return m_connection.fd; }

  bool hasUnread() const { return m_begin < m_connection.bytes.size(); }
  // What the client sent past this request: the next one's beginning.
  std::string unread() const { return m_connection.bytes.substr(m_begin); }

 private:
  // Saturates far beyond any transfer, so that no sum with a time point can overflow.
  Millis allowance(size_t bytes) const {
    constexpr double kMost = 1e12;
    const double millis = static_cast<double>(bytes) * 1000 /
                          static_cast<double>(std::max<size_t>(m_limits.minRate, 1));
    return Millis(static_cast<int64_t>(std::min(millis, kMost)));
  }
  Clock::time_point answerDeadline(size_t more) const {
    if (m_answerStart == Clock::time_point::max()) return Clock::time_point::max();
    return m_answerStart + m_limits.rateGrace + allowance(m_written + more);
  }

  Connection& m_connection;
  const HttpServer::Limits& m_limits;
  int m_readMillis;
  int m_writeMillis;
  const std::atomic<bool>& m_stopping;
  const Clock::time_point m_start = Clock::now();
  size_t m_received = 0;  // from the socket
  Clock::time_point m_answerStart = Clock::time_point::max();
  size_t m_written = 0;
  size_t m_begin = 0;
};

}  // namespace

// The watcher of every connection, and the workers that serve their requests.
class HttpServer::Connections {
 public:
  explicit Connections(HttpServer& server)
      : m_server(server),
        m_limits(server.m_limits),
        m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
        m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        m_workers(server.m_limits.workers) {
    epoll_event event{.events = EPOLLIN, .data = {.fd = m_wake}};
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    m_thread = std::thread([this] { watch(); });
  }
  ~Connections() {
    finish();
    ::close(m_wake);
    ::close(m_epoll);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A connection just accepted; any thread.
  void adopt(int fd) {
    const std::string address = peerOf(fd);
    // A proxy given as 127.0.0.1 connects as ::ffff:127.0.0.1 to a socket for both families.
    const auto& proxies = m_limits.trustedProxies;
    const bool proxy = std::any_of(proxies.begin(), proxies.end(), [&address](const auto& trusted) {
      return sameAddress(trusted, address);
    });
    // Counted as requests are: an IPv6 client has its whole /64 to connect from.
    const std::string peer = addressKey(address);
    if (m_stopping || !m_admission.admit(peer, !proxy, m_limits)) {
      if (!m_stopping) refuseAtOnce(fd, 503, "Service Unavailable", "连接过多，请稍后再试");
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    hand(std::make_shared<Connection>(fd, peer, proxy, m_admission));
  }

  void stop() {
    m_stopping = true;
    wake();
  }

  void finish() {
    if (std::exchange(m_finished, true)) return;
    m_stopping = true;
    // Requests being answered end first; what they give back is closed by the watcher.
    m_workers.shutdown();
    m_quit = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    const std::lock_guard lock(m_mutex);
    m_inbox.clear();
  }

 private:
  using Shared = std::shared_ptr<Connection>;

  // To the watcher, from any thread.
  void hand(Shared connection) {
    {
      const std::lock_guard lock(m_mutex);
      m_inbox.push_back(std::move(connection));
    }
    wake();
  }
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
  }

  void watch() {
    std::array<epoll_event, 256> events{};
    auto swept = Clock::now();
    while (!m_quit) {
      const int count = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < count; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == m_wake) {
          uint64_t ignored;
          [[maybe_unused]] const auto read = ::read(m_wake, &ignored, sizeof ignored);
          continue;
        }
        const auto it = m_open.find(fd);
        if (it != m_open.end()) readable(it->second);
      }
      takeInbox();
      if (m_stopping) {
        for (auto& [fd, connection] : m_open) {
          ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
          connection->close();
        }
        m_open.clear();
        continue;
      }
      if (Clock::now() - swept >= Millis(100)) {
        swept = Clock::now();
        sweep(swept);
      }
    }
    m_open.clear();
  }

  void takeInbox() {
    std::deque<Shared> arrived;
    {
      const std::lock_guard lock(m_mutex);
      arrived.swap(m_inbox);
    }
    if (m_stopping) {
      for (auto& connection : arrived) connection->close();
      return;
    }
    for (auto& connection : arrived) {
      epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = connection->fd}};
      if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, connection->fd, &event) != 0) continue;
      if (!connection->draining) arm(*connection);
      m_open[connection->fd] = connection;
      // A request that followed the last one on the connection may be there whole already.
      if (!connection->draining && !connection->bytes.empty()) examine(connection);
    }
  }

  // Lets the watcher's hold go: to a worker, or for good.
  void release(const Shared& connection) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
    m_open.erase(connection->fd);
  }
  void close(const Shared& connection) {
    release(connection);
    connection->close();
  }

  // Refuses the request arriving and closes the connection gracefully.
  void refuse(const Shared& connection, int status, const char* reason, const std::string& text) {
    refuseAtOnce(connection->fd, status, reason, text);
    drain(connection);
  }
  void drain(const Shared& connection) {
    ::shutdown(connection->fd, SHUT_WR);
    connection->draining = true;
    connection->bytes.clear();
    connection->since = Clock::now();
    connection->deadline = connection->since + Millis(kDrainMillis);
  }

  // The connection's deadline for what it is doing now.
  void arm(Connection& connection) const {
    if (!connection.started) {
      connection.deadline =
          connection.since + std::chrono::seconds(m_server.keep_alive_timeout_sec_);
    } else {
      connection.deadline = connection.since + m_limits.headTime;
    }
  }

  void readable(Shared connection) {
    std::array<char, 16384> scratch{};
    if (connection->draining) {
      while (true) {
        const ssize_t got = ::recv(connection->fd, scratch.data(), scratch.size(), 0);
        if (got > 0) {
          connection->drained += static_cast<size_t>(got);
          if (connection->drained < kDrainBytes) continue;
        } else if (got < 0 && (errno == EINTR)) {
          continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return;
        }
        close(connection);
        return;
      }
    }
    const size_t room = m_limits.headBytes + kInlineBody;
    bool ended = false;
    while (connection->bytes.size() < room) {
      const size_t want = std::min(scratch.size(), room - connection->bytes.size());
      const ssize_t got = ::recv(connection->fd, scratch.data(), want, 0);
      if (got > 0) {
        connection->bytes.append(scratch.data(), static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // the client closed, or the connection broke
      break;
    }
    if (!connection->started && !connection->bytes.empty()) {
      connection->started = true;
      connection->since = Clock::now();
      arm(*connection);
    }
    if (ended) {
      // A client may end its sending once its request is out: a request that came whole is
      // answered all the same; a refused one drains; anything else ends here.
      // Once handed to a worker the connection is the worker's: nothing of it is read here.
      const bool handed = !connection->bytes.empty() && examine(connection);
      if (!handed && !connection->draining) close(connection);
      return;
    }
    if (!connection->bytes.empty()) examine(connection);
  }

  // Hands a request whose head (and small body) is in to a worker (true), or refuses one too
  // large, or waits for more.
  bool examine(const Shared& connection) {
    const auto head = headIn(connection->bytes);
    if (!head) {
      if (connection->bytes.size() >= m_limits.headBytes)
        refuse(connection, 431, "Request Header Fields Too Large", "请求头过大");
      return false;
    }
    if (head->end > m_limits.headBytes || head->lines > m_limits.headerLines) {
      refuse(connection, 431, "Request Header Fields Too Large", "请求头过大");
      return false;
    }
    const size_t body = head->contentLength.value_or(0);
    // A body longer than the server takes is refused before a worker reads it only to drop it.
    if (body > m_server.payload_max_length_) {
      refuse(connection, 413, "Payload Too Large", "请求内容过大");
      return false;
    }
    const bool inline_ = !head->expectsContinue && body <= kInlineBody;
    if (inline_ && connection->bytes.size() < head->end + body) {
      // A small body: its time counts with the head's, at the minimum rate.
      connection->deadline =
          connection->since + m_limits.headTime +
          Millis(static_cast<int64_t>(body * 1000 / std::max<size_t>(m_limits.minRate, 1)));
      return false;
    }
    release(connection);
    m_workers.enqueue([this, connection] { serve(connection); });
    return true;
  }

  void sweep(Clock::time_point now) {
    std::vector<Shared> due;
    for (const auto& [fd, connection] : m_open)
      if (now >= connection->deadline) due.push_back(connection);
    for (const auto& connection : due) {
      if (connection->draining || !connection->started)
        close(connection);  // closing, or idle past the keep-alive time
      else
        refuse(connection, 408, "Request Timeout", "请求超时");
    }
  }

  // On a worker.
  void serve(const Shared& connection) {
    RequestStream stream(
        *connection, m_limits, millisOf(m_server.read_timeout_sec_, m_server.read_timeout_usec_),
        millisOf(m_server.write_timeout_sec_, m_server.write_timeout_usec_), m_stopping);
    const bool last = ++connection->served >= m_server.keep_alive_max_count_;
    bool closed = false;
    t_closeAfterReply = false;
    bool ok = false;
    try {
      ok = m_server.process_request(
          stream, last, closed,
          [this, &connection](httplib::Request& req) { prepare(*connection, req); });
    } catch (const std::exception&) {
      ok = false;
    }
    const bool cutShort = t_closeAfterReply || !ok;
    t_closeAfterReply = false;
    if (!cutShort && !closed && !last && !m_stopping) {
      connection->bytes = stream.unread();
      connection->started = !connection->bytes.empty();
      connection->since = Clock::now();
      hand(connection);
      return;
    }
    // The client may still be sending what was not read: it closes gracefully.
    if (!m_stopping && (cutShort || stream.hasUnread() || waitFor(connection->fd, POLLIN, 0) > 0)) {
      drain(connection);
      hand(connection);
      return;
    }
    connection->close();
  }

  // A request as the library parsed it, before any handler has it.
  void prepare(const Connection& connection, httplib::Request& req) const {
    if (connection.proxy) nameClient(req);
    // Each range is answered from memory: many of them, or the same bytes again and again, would
    // multiply a file. Such a request gets the whole file instead.
    if (!fewDistinct(req.ranges, m_limits.ranges)) {
      // The library answers 206 to a request with any Range header.
      req.ranges.clear();
      req.headers.erase("Range");
    }
  }

  // A trusted proxy's request: its client is the address the proxy added last. A proxy may add a
  // line of its own after one the client sent, so the last line counts, not the first.
  static void nameClient(httplib::Request& req) {
    const size_t lines = req.get_header_value_count("X-Forwarded-For");
    if (lines == 0) return;
    const std::string forwarded = req.get_header_value("X-Forwarded-For", lines - 1);
    const size_t comma = forwarded.rfind(',');
    const std::string client(
        trimmed(std::string_view(forwarded).substr(comma == std::string::npos ? 0 : comma + 1)));
    if (isAddress(client)) req.remote_addr = client;
  }

  HttpServer& m_server;
  const Limits& m_limits;
  const int m_epoll;
  const int m_wake;
  Admission m_admission;
  httplib::ThreadPool m_workers;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_quit{false};
  bool m_finished = false;
  std::mutex m_mutex;
  std::deque<Shared> m_inbox;              // under m_mutex
  std::unordered_map<int, Shared> m_open;  // the watcher's only
  std::thread m_thread;
};

HttpServer::HttpServer(Limits limits) : m_limits(std::move(limits)) {
  m_limits.connections = connectionsThatFit(m_limits.connections, m_limits.workers);
  // The library's own workers only hand accepted connections over.
  new_task_queue = [] { return new httplib::ThreadPool(2); };
  // No answer is to be read as another type than it says, a served file least of all.
  set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  m_connections = std::make_unique<Connections>(*this);
}

HttpServer::~HttpServer() {
  stop();
  m_connections.reset();
}

void HttpServer::closeAfterReply() {
  t_closeAfterReply = true;
}

void HttpServer::stop() {
  m_connections->stop();
  httplib::Server::stop();
}

void HttpServer::finish() {
  m_connections->finish();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  m_connections->adopt(sock);
  return true;
}

}  // namespace moxie::server
