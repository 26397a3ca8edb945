#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/http_server.h"

#include "server/api.h"
#include "server/limits.h"
#include "server/production.h"
#include "server/sms.h"
#include "server/storage.h"

namespace moxie::server {

struct Settings {
  // The folder of files every server of one deployment shares: secrets, the SMS outbox, uploads,
  // deliveries, and the SQLite database unless `database` names another.
  std::filesystem::path data = "moxie-server-data";
  // "postgresql://..." for PostgreSQL; empty for SQLite in the data folder.
  std::string database;
  std::string bind = "127.0.0.1";
  int port = 8788;  // 0: any free port
  std::filesystem::path catalog;
  // How long production takes for each step of a made-to-order request.
  std::chrono::milliseconds pace{10'000};
  // How long a production step may take before another server takes it over.
  std::chrono::milliseconds lease{120'000};
  // What one client may hold of the server: connections, request sizes and times, transfer rates.
  HttpServer::Limits http;
  // Where clients reach the deployment ("https://moxie.example.net"): every address in an answer
  // starts with it. Empty: taken from the request's Host when that names this machine.
  std::string publicUrl;
  // What one address, device or user may ask of the server, and how long events are kept.
  Limits limits;
};

// One server on its data folder and database. Listens on its own thread from
// construction; `stop` (or the destructor) lets requests in flight finish, then returns.
class RunningServer {
 public:
  // Throws std::runtime_error when the folder, the database or the address cannot be had.
  explicit RunningServer(Settings settings, std::function<int64_t()> now = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return m_port; }
  // Deletes what has outlived its time now; the server also does so at start and every hour.
  void sweep();
  void stop();
  // Blocks until the server stopped listening.
  void wait();

 private:
  Settings m_settings;
  std::unique_ptr<Storage> m_storage;
  OutboxGateway m_sms;
  std::string m_adminSecret;
  Catalog m_catalog;
  std::string m_ticketSecret;
  std::string m_smsSecret;
  Api m_api;
  Production m_production;
  HttpServer m_http;
  int m_port = 0;
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
  std::mutex m_sweepMutex;
  std::condition_variable m_sweepWake;
  bool m_sweepStopping = false;
  std::thread m_sweeper;
};

}  // namespace moxie::server
