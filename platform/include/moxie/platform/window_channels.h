#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/engine/encodable_value.h"
#include "moxie/platform/future.h"
#include "moxie/platform/time.h"

namespace moxie::platform {

using WindowId = int64_t;
using engine::EncodableValue;

// Why a window call failed before a reply came back.
class ChannelError : public std::runtime_error {
 public:
  explicit ChannelError(const std::string& what) : std::runtime_error(what) {}
};

using ChannelHandler = std::function<QCoro::Task<EncodableValue>(
    const std::string& method, const std::optional<EncodableValue>& argument)>;

class ChannelHub;

// One window's end of a named channel between windows. Destroying it leaves the channel.
class WindowChannel {
 public:
  WindowChannel(ChannelHub& hub, std::string name, WindowId self);
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;
  ~WindowChannel();

  const std::string& name() const { return m_name; }
  WindowId window() const { return m_self; }

  // Answers calls from the other window; an empty handler stops answering.
  void setHandler(ChannelHandler handler);
  // Sends a copy of the argument to the other window's handler after the current event. Fails with
  // ChannelError when no other window is on the channel, when it has no handler, or when its
  // handler fails. Never times out by itself.
  Future<EncodableValue> invoke(std::string method, std::optional<EncodableValue> argument);

 private:
  friend class ChannelHub;
  ChannelHub& m_hub;
  std::string m_name;
  WindowId m_self;
  std::shared_ptr<ChannelHandler> m_handler;
};

// The named channels of one process. Single-threaded.
class ChannelHub {
 public:
  explicit ChannelHub(Scheduler& scheduler) : m_scheduler(scheduler) {}
  std::unique_ptr<WindowChannel> open(const std::string& name, WindowId self);

 private:
  friend class WindowChannel;
  WindowChannel* peerOf(const WindowChannel& channel) const;
  void deliver(std::string name, WindowId from, std::string method,
               std::optional<EncodableValue> argument, Promise<EncodableValue> reply);

  Scheduler& m_scheduler;
  std::multimap<std::string, WindowChannel*> m_endpoints;
};

}  // namespace moxie::platform
