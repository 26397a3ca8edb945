#pragma once

#include <functional>
#include <memory>

namespace moxie::platform {

// SIGTERM (the session ending, `kill`) and SIGINT (Ctrl+C in a terminal) turned into a call on the
// event loop, so the app can quit in order instead of dying. While a watch exists the signals no
// longer end the process by themselves (a signal the process was started ignoring stays
// ignored); every watch hears every signal. GUI thread only.
class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;
};

// `requested` runs on the event loop once per signal received. Throws std::runtime_error when
// no watch can be set up.
std::unique_ptr<TerminationWatch> watchTermination(std::function<void()> requested);

}  // namespace moxie::platform
