/*
 * Carries asynchronous calls between two windows that opened a channel of the same name. The hub's
 * map holds a plain pointer to each open endpoint, kept in step by constructor and destructor, so
 * the hub must outlive its channels. invoke posts the call to the hub's scope, where runHandler
 * awaits the peer's handler and settles the caller's promise. A missing peer or failing handler
 * rejects that promise, while open throws.
 */
#include "moxie/platform/window_channels.h"

namespace moxie::platform {

WindowChannel::WindowChannel(ChannelHub& hub, std::string name, WindowId self, const Scope& scope)
    : m_hub(hub), m_name(std::move(name)), m_self(self), m_scope(scope.core()) {
  m_hub.m_endpoints.emplace(m_name, this);
}

WindowChannel::~WindowChannel() {
  // Both ends share the key, so erasing by name would remove the peer too.
  auto [first, last] = m_hub.m_endpoints.equal_range(m_name);
  for (auto it = first; it != last; ++it) {
    if (it->second == this) {
      m_hub.m_endpoints.erase(it);
      break;
    }
  }
}

void WindowChannel::setHandler(ChannelHandler handler) {
  // A running call holds its own reference to the old handler, so replacing or clearing it here
  // does not destroy a callable in mid-await.
  m_handler = handler ? std::make_shared<ChannelHandler>(std::move(handler)) : nullptr;
}

namespace {

ChannelError failure(const std::string& name, const std::string& method, const std::string& why) {
  return ChannelError(name + " " + method + ": " + why);
}

// Parameters taken by value live in the coroutine frame while the handler is suspended; references
// to the posted lambda's captures could dangle. Nobody awaits the returned task, so exceptions
// must end as rejections.
QCoro::Task<> runHandler(std::shared_ptr<ChannelHandler> handler, std::string name,
                         std::string method, std::optional<EncodableValue> argument,
                         Promise<EncodableValue> reply) {
  try {
    reply.resolve(co_await (*handler)(method, argument));
  } catch (const ScopeClosed&) {
    reply.reject(std::make_exception_ptr(failure(name, method, "the other window went away")));
  } catch (const std::exception& error) {
    reply.reject(std::make_exception_ptr(
        failure(name, method, std::string("handler failed: ") + error.what())));
  } catch (...) {
    reply.reject(std::make_exception_ptr(failure(name, method, "handler failed")));
  }
}

}  // namespace

ChannelCall WindowChannel::invoke(std::string method, std::optional<EncodableValue> argument) {
  Promise<EncodableValue> reply(m_scope);
  auto cancelled = std::make_shared<bool>(false);
  // Built before `method` is moved into the posted call, since the canceller needs its own copy.
  // The flag keeps a call not yet started from reaching the handler; it does not interrupt one
  // already running.
  ChannelCall call{reply.future(), [reply, cancelled, name = m_name, method] {
                     *cancelled = true;
                     reply.reject(std::make_exception_ptr(failure(name, method, "cancelled")));
                   }};
  if (!m_hub.peerOf(m_name, m_self)) {
    reply.reject(std::make_exception_ptr(ChannelError("no window is listening on " + m_name)));
    return call;
  }
  m_hub.m_scope.post([hub = &m_hub, name = m_name, from = m_self, method = std::move(method),
                      argument = std::move(argument), reply, cancelled]() mutable {
    if (*cancelled) return;
    // The peer is looked up again: it may have left or changed its handler meanwhile.
    WindowChannel* peer = hub->peerOf(name, from);
    if (!peer || peer->m_scope->closed()) {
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
  return call;
}

std::unique_ptr<WindowChannel> ChannelHub::open(const std::string& name, WindowId self,
                                                const Scope& scope) {
  auto [first, last] = m_endpoints.equal_range(name);
  size_t count = 0;
  for (auto it = first; it != last; ++it, ++count) {
    if (it->second->m_self == self)
      throw ChannelError("window " + std::to_string(self) + " is already on " + name);
  }
  // The limit of two lets peerOf take the first endpoint of another window as the one peer.
  if (count >= 2) throw ChannelError(name + " already joins two windows");
  return std::unique_ptr<WindowChannel>(new WindowChannel(*this, name, self, scope));
}

WindowChannel* ChannelHub::peerOf(const std::string& name, WindowId self) const {
  auto [first, last] = m_endpoints.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (it->second->m_self != self) return it->second;
  }
  return nullptr;
}

}  // namespace moxie::platform
