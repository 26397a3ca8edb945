#include "server/server.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <sys/socket.h>

namespace moxie::server {
namespace {

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path prepared(const std::filesystem::path& data) {
  // A folder made here is private; an existing one keeps the permissions its owner gave it.
  if (std::filesystem::create_directories(data))
    std::filesystem::permissions(data, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  return data;
}

}  // namespace

RunningServer::RunningServer(Settings settings, std::function<int64_t()> now)
    : m_settings(std::move(settings)),
      m_storage(m_settings.database.empty()
                    ? openSqliteStorage(prepared(m_settings.data) / "moxie.db")
                    : (prepared(m_settings.data), openPostgresStorage(m_settings.database))),
      m_sms(m_settings.data / "sms-outbox.txt"),
      m_adminSecret(secretIn(m_settings.data / "admin.secret")),
      m_catalog(m_settings.catalog),
      m_ticketSecret(secretIn(m_settings.data / "ticket.secret")),
      m_smsSecret(secretIn(m_settings.data / "sms.secret")),
      m_api({.storage = *m_storage,
             .sms = m_sms,
             .now = now ? now : systemNow,
             .adminSecret = m_adminSecret,
             .catalog = m_catalog,
             .ticketSecret = m_ticketSecret,
             .uploads = m_settings.data / "uploads",
             .deliveries = m_settings.data / "deliveries",
             .smsSecret = m_smsSecret,
             .limits = m_settings.limits,
             .publicUrl =
                 m_settings.publicUrl.empty() ? std::string() : publicUrlOf(m_settings.publicUrl),
             .bind = m_settings.bind}),
      m_production({.storage = *m_storage,
                    .uploads = m_settings.data / "uploads",
                    .deliveries = m_settings.data / "deliveries",
                    .pace = m_settings.pace,
                    .lease = m_settings.lease,
                    // Steps are due by the clock every server shares, not a test's.
                    .now = systemNow}),
      m_http(m_settings.http) {
  m_api.mount(m_http);
  // A client's connection serves many requests; closing it every few makes clients race the close.
  m_http.set_keep_alive_max_count(1000);
  // Replies go out whole at once: no waiting on the peer's delayed acknowledgement.
  m_http.set_tcp_nodelay(true);
  // The library listens with a backlog of 5, so a burst of connections waits a second for a
  // resent SYN or is refused: remember the socket to listen on it again with a longer queue.
  int listening = -1;
  m_http.set_socket_options([&listening](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = socket;
  });
  if (m_settings.port == 0) {
    m_port = m_http.bind_to_any_port(m_settings.bind);
  } else if (m_http.bind_to_port(m_settings.bind, m_settings.port)) {
    m_port = m_settings.port;
  } else {
    m_port = -1;
  }
  if (m_port <= 0)
    throw std::runtime_error("cannot listen on " + m_settings.bind + ":" +
                             std::to_string(m_settings.port));
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  m_http.set_socket_options([](socket_t) {});
  m_thread = std::thread([this] {
    m_http.listen_after_bind();
    m_http.finish();
    m_ended = true;
  });
  // A stop asked for before the server runs would be lost: return only once it runs.
  while (!m_http.is_running() && !m_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!m_http.is_running()) {
    m_thread.join();
    throw std::runtime_error("the server did not start listening");
  }
  // What has outlived its time goes at start and then every hour; every server sweeps, and a
  // sweep another one made first finds nothing.
  m_sweeper = std::thread([this] {
    std::unique_lock lock(m_sweepMutex);
    do {
      lock.unlock();
      try {
        sweep();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "moxie.server: sweep failed: %s\n", error.what());
      }
      lock.lock();
    } while (
        !m_sweepWake.wait_for(lock, std::chrono::hours(1), [this] { return m_sweepStopping; }));
  });
}

RunningServer::~RunningServer() {
  stop();
  wait();
  {
    std::lock_guard lock(m_sweepMutex);
    m_sweepStopping = true;
  }
  m_sweepWake.notify_all();
  if (m_sweeper.joinable()) m_sweeper.join();
}

void RunningServer::sweep() {
  m_api.sweep();
}

void RunningServer::stop() {
  m_http.stop();
}

void RunningServer::wait() {
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace moxie::server
