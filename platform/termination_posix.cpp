#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

#include "moxie/platform/termination.h"

namespace moxie::platform {
namespace {

// One socket pair for the life of the process: the handler, which may run on any thread, writes
// to an end that is never closed (the only async-signal-safe way to the event loop).
std::atomic<int> g_writeEnd{-1};
int g_readEnd = -1;

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (const int end = g_writeEnd.load(std::memory_order_relaxed); end >= 0) [[maybe_unused]]
    const auto written = ::write(end, &byte, 1);
  errno = saved;
}

class PosixTerminationWatch;

// GUI thread only.
std::vector<PosixTerminationWatch*> g_watches;
std::unique_ptr<QSocketNotifier> g_notifier;
struct sigaction g_previousTerm {};
struct sigaction g_previousInt {};

void openSocketPair() {
  if (g_readEnd >= 0) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
    throw std::runtime_error("no socket pair for signals");
  g_readEnd = ends[1];
  g_writeEnd.store(ends[0]);
}

// A signal the process was started ignoring (a background job's SIGINT) stays ignored.
void catchUnlessIgnored(int signal, struct sigaction& previous) {
  ::sigaction(signal, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

class PosixTerminationWatch final : public TerminationWatch {
 public:
  explicit PosixTerminationWatch(std::function<void()> requested)
      : m_requested(std::move(requested)) {
    openSocketPair();
    if (g_watches.empty()) {
      g_notifier = std::make_unique<QSocketNotifier>(g_readEnd, QSocketNotifier::Read);
      QObject::connect(g_notifier.get(), &QSocketNotifier::activated, [] { deliver(); });
      catchUnlessIgnored(SIGTERM, g_previousTerm);
      catchUnlessIgnored(SIGINT, g_previousInt);
    }
    g_watches.push_back(this);
  }

  ~PosixTerminationWatch() override {
    std::erase(g_watches, this);
    if (!g_watches.empty()) return;
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    g_notifier.reset();
  }

 private:
  static void deliver() {
    char bytes[16];
    const auto count = ::read(g_readEnd, bytes, sizeof bytes);
    for (ssize_t i = 0; i < count; ++i) {
      // A watch told may end others.
      const auto watches = g_watches;
      for (auto* watch : watches)
        if (std::find(g_watches.begin(), g_watches.end(), watch) != g_watches.end() &&
            watch->m_requested)
          watch->m_requested();
    }
  }

  std::function<void()> m_requested;
};

}  // namespace

std::unique_ptr<TerminationWatch> watchTermination(std::function<void()> requested) {
  return std::make_unique<PosixTerminationWatch>(std::move(requested));
}

}  // namespace moxie::platform
