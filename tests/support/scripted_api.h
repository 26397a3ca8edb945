#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/api_client.h"

namespace moxie::testing {

// The server, scripted: answers "METHOD /api/..." routes with JSON envelopes (404 when there is no
// route; a route answering none fails the exchange as a dropped connection) and remembers every
// request. Answers at once.
class ScriptedApi final : public services::HttpTransport {
 public:
  using Json = services::ApiJson;
  std::map<std::string, std::function<std::optional<Json>(const Json& body)>> routes;
  std::vector<std::string> calls;
  std::vector<Json> bodies;

  QCoro::Task<services::HttpReply> send(std::string method, std::string uri,
                                        std::optional<std::string> body,
                                        std::map<std::string, std::string>) override {
    const std::string route = method + " " + uri.substr(uri.find("/api/"));
    calls.push_back(route);
    const Json parsed = body ? Json::parse(*body) : Json();
    bodies.push_back(parsed);
    const auto it = routes.find(route);
    if (it == routes.end()) co_return services::HttpReply{404, "{}"};
    const auto answer = it->second(parsed);
    if (!answer) throw services::TransportError("connection refused");
    co_return services::HttpReply{200, answer->dump()};
  }
  size_t count(const std::string& route) const {
    size_t n = 0;
    for (const auto& call : calls) n += call == route;
    return n;
  }
};

inline services::ApiJson ok(services::ApiJson data) {
  return {{"code", 0}, {"data", std::move(data)}};
}

}  // namespace moxie::testing
