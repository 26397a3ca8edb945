#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

#include "moxie/platform/termination.h"

namespace moxie::platform {
namespace {

// The write ends of the watches' socket pairs, written by the signal handler (the only
// async-signal-safe way to the event loop); -1 marks a free slot.
constexpr size_t kSlots = 8;
volatile std::sig_atomic_t g_writeEnds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
int g_watches = 0;
struct sigaction g_previousTerm {};
struct sigaction g_previousInt {};

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  for (size_t i = 0; i < kSlots; ++i) {
    const int end = g_writeEnds[i];
    if (end >= 0) [[maybe_unused]]
      const auto written = ::write(end, &byte, 1);
  }
  errno = saved;
}

class PosixTerminationWatch final : public TerminationWatch {
 public:
  explicit PosixTerminationWatch(std::function<void()> requested)
      : m_requested(std::move(requested)) {
    while (m_slot < kSlots && g_writeEnds[m_slot] != -1) ++m_slot;
    if (m_slot == kSlots) throw std::runtime_error("too many termination watches");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_ends) != 0)
      throw std::runtime_error("no socket pair for signals");
    m_notifier = std::make_unique<QSocketNotifier>(m_ends[1], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
      char bytes[16];
      const auto count = ::read(m_ends[1], bytes, sizeof bytes);
      for (ssize_t i = 0; i < count; ++i)
        if (m_requested) m_requested();
    });
    g_writeEnds[m_slot] = m_ends[0];
    if (g_watches++ == 0) {
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGTERM, &action, &g_previousTerm);
      ::sigaction(SIGINT, &action, &g_previousInt);
    }
  }

  ~PosixTerminationWatch() override {
    if (--g_watches == 0) {
      ::sigaction(SIGTERM, &g_previousTerm, nullptr);
      ::sigaction(SIGINT, &g_previousInt, nullptr);
    }
    g_writeEnds[m_slot] = -1;
    m_notifier.reset();
    ::close(m_ends[0]);
    ::close(m_ends[1]);
  }

 private:
  std::function<void()> m_requested;
  size_t m_slot = 0;
  int m_ends[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace

std::unique_ptr<TerminationWatch> watchTermination(std::function<void()> requested) {
  return std::make_unique<PosixTerminationWatch>(std::move(requested));
}

}  // namespace moxie::platform
