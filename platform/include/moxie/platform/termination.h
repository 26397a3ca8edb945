#pragma once

#include <functional>
#include <memory>

namespace moxie::platform {

// SIGTERM (the session ending, `kill`) and SIGINT (Ctrl+C in a terminal) turned into a call on the
// event loop, so the app can quit in order instead of dying. While the watch exists the signals
// no longer end the process by themselves. One watch at a time; GUI thread only.
class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;
};

// `requested` runs on the event loop once per signal received.
std::unique_ptr<TerminationWatch> watchTermination(std::function<void()> requested);

}  // namespace moxie::platform
