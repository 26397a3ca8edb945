#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>

#include <httplib.h>
#include <qcoro/qcorotask.h>

#include "moxie/platform/async.h"
#include "moxie/platform/scope.h"

namespace moxie::testing {

// A server on its own thread, scripted by the test; stops with the object.
class Peer {
 public:
  Peer() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    m_server.stop();
    m_thread.join();
  }
  httplib::Server& server() { return m_server; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

// Runs `task` on Qt's event loop until it ends.
template <typename T>
T run(platform::Scope& scope, QCoro::Task<T> task) {
  auto future = platform::toFuture(scope, std::move(task));
  while (!future.isSettled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return future.result();
}

}  // namespace moxie::testing
