#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "moxie/engine/encodable_value.h"

namespace moxie::engine {

// A method call as the standard method codec carries it. `arguments` is empty when the call carries
// no argument object at all, which differs from an argument that is null.
struct MethodCall {
  std::string method;
  std::optional<EncodableValue> arguments;
};

// The one reply to a method call. Exactly one of the three operations is called, at most once, from
// any thread: the engine delivers the answer on its own thread. Dropping a result without answering
// answers "not implemented". Answers given after the engine has gone are dropped.
class MethodResult {
 public:
  virtual ~MethodResult() = default;
  virtual void success(EncodableValue value = {}) = 0;
  virtual void error(const std::string& code, const std::string& message,
                     EncodableValue details = {}) = 0;
  virtual void notImplemented() = 0;
};

using MethodCallHandler =
    std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// Named method channels of one engine. Installing a handler replaces the previous one; an empty
// handler removes it.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  virtual void setMethodCallHandler(const std::string& channel, MethodCallHandler handler) = 0;
};

}  // namespace moxie::engine
