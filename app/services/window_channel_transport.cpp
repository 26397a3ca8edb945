#include "services/window_channel_transport.h"

#include "services/log.h"

namespace moxie::services {

WindowChannelTransport::WindowChannelTransport(std::unique_ptr<platform::WindowChannel> channel,
                                               platform::Scheduler& scheduler)
    : m_channel(std::move(channel)), m_scheduler(scheduler) {}

void WindowChannelTransport::setHandler(platform::ChannelHandler handler) {
  try {
    m_channel->setHandler(std::move(handler));
  } catch (const std::exception& error) {
    log::line(log::bridge(), std::string("setMethodCallHandler failed: ") + error.what());
  }
}

QCoro::Task<EncodableValue> WindowChannelTransport::invoke(std::string method,
                                                           std::optional<EncodableValue> argument,
                                                           platform::Millis limit) {
  const std::string what = m_channel->name() + " " + method + " timed out after " +
                           std::to_string(limit.count()) + " ms";
  auto reply = m_channel->invoke(std::move(method), std::move(argument));
  co_return co_await platform::withTimeout(m_scheduler, limit, std::move(reply), what);
}

}  // namespace moxie::services
