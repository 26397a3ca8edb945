#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/platform/time.h"
#include "moxie/platform/window_channels.h"

namespace moxie::services {

using engine::EncodableValue;

// One named channel between this window and another, as the bridges use it.
class WindowChannelTransport {
 public:
  explicit WindowChannelTransport(std::unique_ptr<platform::WindowChannel> channel);

  const std::string& name() const { return m_channel->name(); }
  // Installs the handler that answers the other window's calls; a failure is logged.
  void setHandler(platform::ChannelHandler handler);
  // Completes with the other window's reply. Throws platform::ChannelError when that window is
  // absent, has no handler or fails, and platform::TimeoutError when it does not answer in
  // `limit`; the call is then forgotten and a late reply dropped.
  QCoro::Task<EncodableValue> invoke(std::string method, std::optional<EncodableValue> argument,
                                     platform::Millis limit);

 private:
  std::unique_ptr<platform::WindowChannel> m_channel;
};

}  // namespace moxie::services
