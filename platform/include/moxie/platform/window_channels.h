#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/engine/encodable_value.h"
#include "moxie/platform/async.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/window_id.h"

namespace moxie::platform {

using engine::EncodableValue;

// Why a window call failed before a reply came back, or why a channel could not be joined.
class ChannelError : public std::runtime_error {
 public:
  explicit ChannelError(const std::string& what) : std::runtime_error(what) {}
};

using ChannelHandler = std::function<QCoro::Task<EncodableValue>(
    const std::string& method, const std::optional<EncodableValue>& argument)>;

// A call on its way: the reply settles in the caller's scope; cancel() forgets the call, so it is
// not delivered if it has not been yet and a late reply is dropped.
struct ChannelCall {
  Future<EncodableValue> reply;
  CancelHook cancel;
};

class ChannelHub;

// One window's end of a named channel. A channel joins exactly two windows; destroying an end
// leaves the channel. GUI thread only.
class WindowChannel {
 public:
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;
  ~WindowChannel();

  const std::string& name() const { return m_name; }
  WindowId window() const { return m_self; }

  // Answers calls from the other window; an empty handler stops answering. The handler runs in
  // this end's scope.
  void setHandler(ChannelHandler handler);
  // Sends a copy of the argument to the other window's handler after the current event. The reply
  // fails with ChannelError when no other window is on the channel, when it has no handler, when
  // its handler fails or when it goes away first. Never times out by itself.
  ChannelCall invoke(std::string method, std::optional<EncodableValue> argument);

 private:
  friend class ChannelHub;
  WindowChannel(ChannelHub& hub, std::string name, WindowId self, const Scope& scope);

  ChannelHub& m_hub;
  std::string m_name;
  WindowId m_self;
  std::shared_ptr<detail::ScopeCore> m_scope;
  std::shared_ptr<ChannelHandler> m_handler;
};

// The named channels of one process. Outlives every end opened on it. GUI thread only.
class ChannelHub {
 public:
  explicit ChannelHub(Scheduler& scheduler) : m_scope(scheduler) {}
  ChannelHub(const ChannelHub&) = delete;
  ChannelHub& operator=(const ChannelHub&) = delete;

  // Joins window `self`, whose code runs in `scope`, to the channel `name`. Throws ChannelError
  // when two windows are on it already or when this window is.
  std::unique_ptr<WindowChannel> open(const std::string& name, WindowId self, const Scope& scope);

 private:
  friend class WindowChannel;
  WindowChannel* peerOf(const std::string& name, WindowId self) const;

  Scope m_scope;  // deliveries still queued when the hub goes are dropped
  std::multimap<std::string, WindowChannel*> m_endpoints;
};

}  // namespace moxie::platform
