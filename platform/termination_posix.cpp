#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

#include "moxie/platform/termination.h"

namespace moxie::platform {
namespace {

// Written by the signal handler, read on the event loop: the only async-signal-safe way across.
volatile std::sig_atomic_t g_writeEnd = -1;

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(g_writeEnd, &byte, 1);
  errno = saved;
}

class PosixTerminationWatch final : public TerminationWatch {
 public:
  explicit PosixTerminationWatch(std::function<void()> requested)
      : m_requested(std::move(requested)) {
    if (g_writeEnd != -1) throw std::logic_error("termination is watched already");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_ends) != 0)
      throw std::runtime_error("no socket pair for signals");
    g_writeEnd = m_ends[0];
    m_notifier = std::make_unique<QSocketNotifier>(m_ends[1], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
      char bytes[16];
      const auto count = ::read(m_ends[1], bytes, sizeof bytes);
      for (ssize_t i = 0; i < count; ++i)
        if (m_requested) m_requested();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &m_previousTerm);
    ::sigaction(SIGINT, &action, &m_previousInt);
  }

  ~PosixTerminationWatch() override {
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    m_notifier.reset();
    g_writeEnd = -1;
    ::close(m_ends[0]);
    ::close(m_ends[1]);
  }

 private:
  std::function<void()> m_requested;
  int m_ends[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> m_notifier;
  struct sigaction m_previousTerm {};
  struct sigaction m_previousInt {};
};

}  // namespace

std::unique_ptr<TerminationWatch> watchTermination(std::function<void()> requested) {
  return std::make_unique<PosixTerminationWatch>(std::move(requested));
}

}  // namespace moxie::platform
