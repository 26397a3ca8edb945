/*
 * Gives one window channel a time limit on its calls, with an error text naming the channel and
 * method, and keeps a failed handler installation from reaching the caller.
 */
#include "services/window_channel_transport.h"

#include "moxie/platform/async.h"
#include "services/log.h"

namespace moxie::services {

WindowChannelTransport::WindowChannelTransport(std::unique_ptr<platform::WindowChannel> channel)
    : m_channel(std::move(channel)) {}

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
  // Built before the call, since `method` is moved away on the next line. A limit of 5000 ends the
  // text with "timed out after 5000 ms".
  std::string what = m_channel->name() + " " + method + " timed out after " +
                     std::to_string(limit.count()) + " ms";
  auto call = m_channel->invoke(std::move(method), std::move(argument));
  co_return co_await platform::withTimeout(limit, call.reply, std::move(what), call.cancel);
}

}  // namespace moxie::services
