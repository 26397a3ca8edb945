#include "moxie/platform/window_channels.h"

namespace moxie::platform {

WindowChannel::WindowChannel(ChannelHub& hub, std::string name, WindowId self)
    : m_hub(hub), m_name(std::move(name)), m_self(self) {
  m_hub.m_endpoints.emplace(m_name, this);
}

WindowChannel::~WindowChannel() {
  auto [first, last] = m_hub.m_endpoints.equal_range(m_name);
  for (auto it = first; it != last; ++it) {
    if (it->second == this) {
      m_hub.m_endpoints.erase(it);
      break;
    }
  }
}

void WindowChannel::setHandler(ChannelHandler handler) {
  m_handler = handler ? std::make_shared<ChannelHandler>(std::move(handler)) : nullptr;
}

Future<EncodableValue> WindowChannel::invoke(std::string method,
                                             std::optional<EncodableValue> argument) {
  Promise<EncodableValue> reply;
  if (!m_hub.peerOf(*this)) {
    reply.reject(std::make_exception_ptr(ChannelError("no window is listening on " + m_name)));
    return reply.future();
  }
  m_hub.deliver(m_name, m_self, std::move(method), std::move(argument), reply);
  return reply.future();
}

std::unique_ptr<WindowChannel> ChannelHub::open(const std::string& name, WindowId self) {
  return std::make_unique<WindowChannel>(*this, name, self);
}

WindowChannel* ChannelHub::peerOf(const WindowChannel& channel) const {
  auto [first, last] = m_endpoints.equal_range(channel.m_name);
  for (auto it = first; it != last; ++it) {
    if (it->second->m_self != channel.m_self) return it->second;
  }
  return nullptr;
}

namespace {
QCoro::Task<> runHandler(std::shared_ptr<ChannelHandler> handler, std::string name,
                         std::string method, std::optional<EncodableValue> argument,
                         Promise<EncodableValue> reply) {
  try {
    reply.resolve(co_await (*handler)(method, argument));
  } catch (const std::exception& error) {
    reply.reject(std::make_exception_ptr(
        ChannelError(name + " " + method + ": handler failed: " + error.what())));
  } catch (...) {
    reply.reject(std::make_exception_ptr(ChannelError(name + " " + method + ": handler failed")));
  }
}
}  // namespace

void ChannelHub::deliver(std::string name, WindowId from, std::string method,
                         std::optional<EncodableValue> argument, Promise<EncodableValue> reply) {
  m_scheduler.post([this, name = std::move(name), from, method = std::move(method),
                    argument = std::move(argument), reply]() mutable {
    // The peer is looked up again: it may have left or changed its handler meanwhile.
    WindowChannel* peer = nullptr;
    auto [first, last] = m_endpoints.equal_range(name);
    for (auto it = first; it != last && !peer; ++it) {
      if (it->second->m_self != from) peer = it->second;
    }
    if (!peer) {
      reply.reject(std::make_exception_ptr(ChannelError("no window is listening on " + name)));
      return;
    }
    if (!peer->m_handler) {
      reply.reject(
          std::make_exception_ptr(ChannelError("no handler for " + method + " on " + name)));
      return;
    }
    runHandler(peer->m_handler, std::move(name), std::move(method), std::move(argument), reply);
  });
}

}  // namespace moxie::platform
