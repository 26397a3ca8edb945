#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QLocalServer>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"

namespace moxie::services {

// One running copy per data folder: an exclusive lock on "instance.lock" in it, held for the
// process's lifetime and released by the system when the process ends however it ends.
class InstanceLock {
 public:
  // None when another process holds the lock; throws std::runtime_error when neither the data
  // folder nor the runtime folder can hold a lock file.
  static std::unique_ptr<InstanceLock> tryAcquire(const std::filesystem::path& appData);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : m_fd(fd) {}
  int m_fd;
};

// Where the running copy of a data folder listens: a socket in the user's runtime folder, named
// after the folder.
std::string instanceSocketName(const std::filesystem::path& appData);

// The running copy's end: every "open" request that arrives runs `onOpen`, answered "ok" when it
// returns true and "ending" when the copy is quitting. Only the user can reach it. Listens while it
// lives, and only for the holder of the data folder's lock.
class InstanceServer {
 public:
  InstanceServer(const std::filesystem::path& appData, const InstanceLock* lock,
                 std::function<bool()> onOpen);
  bool listening() const { return m_server.isListening(); }

 private:
  QLocalServer m_server;
  std::function<bool()> m_onOpen;
};

// A second start's end: asks the running copy to open its library; true once it said so, false
// when no copy answered within a few seconds or, between attempts, `holderGone` says the lock's
// holder has ended.
QCoro::Task<bool> askRunningCopyToOpen(const std::filesystem::path& appData, platform::Scope& scope,
                                       std::function<bool()> holderGone);

}  // namespace moxie::services
