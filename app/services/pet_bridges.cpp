#include "services/pet_bridges.h"

#include <algorithm>

#include "moxie/platform/async.h"
#include "services/log.h"

namespace moxie::services {

using engine::EncodableList;
using engine::EncodableMap;

namespace {

EncodableValue stateValue(const domain::LibraryState& state) {
  return toEncodable(state.toJson());
}

EncodableValue readyValue(const std::vector<ReadyPet>& pets) {
  EncodableList list;
  for (const auto& pet : pets)
    list.push_back(EncodableMap{{"petId", pet.petId}, {"name", pet.name}});
  return EncodableMap{{"pets", std::move(list)}};
}

EncodableValue voicesValue(const VoiceMap& voices) {
  EncodableMap map;
  for (const auto& [pet, voice] : voices) map.emplace(pet, voice);
  return map;
}

EncodableValue replyValue(const AccountReply& reply) {
  return EncodableMap{
      {"ok", reply.ok},
      {"message", reply.message},
      {"retryAfter", reply.retryAfter ? EncodableValue(*reply.retryAfter) : EncodableValue()}};
}

// Strings only; other entries are ignored.
VoiceMap voicesFrom(const Json& json) {
  VoiceMap voices;
  if (!json.is_object()) throw std::invalid_argument("voice choices are not an object");
  for (const auto& [pet, voice] : json.items())
    if (voice.is_string()) voices.emplace(pet, voice.get<std::string>());
  return voices;
}

// Entries whose "petId" or "name" is not a string are dropped.
std::vector<ReadyPet> readyFrom(const Json& json) {
  std::vector<ReadyPet> pets;
  if (!json.is_object() || !json.contains("pets") || !json["pets"].is_array()) return pets;
  for (const Json& entry : json["pets"]) {
    if (!entry.is_object() || !entry.contains("petId") || !entry["petId"].is_string() ||
        !entry.contains("name") || !entry["name"].is_string())
      continue;
    pets.push_back({entry["petId"].get<std::string>(), entry["name"].get<std::string>()});
  }
  return pets;
}

AccountReply replyFrom(const Json& json) {
  if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean())
    throw std::invalid_argument("an account reply without \"ok\"");
  AccountReply reply{.ok = json["ok"].get<bool>()};
  if (json.contains("message") && json["message"].is_string())
    reply.message = json["message"].get<std::string>();
  if (json.contains("retryAfter") && json["retryAfter"].is_number_integer())
    reply.retryAfter = json["retryAfter"].get<int64_t>();
  return reply;
}

std::string textIn(const Json& argument, const char* key) {
  if (!argument.is_object() || !argument.contains(key) || !argument[key].is_string())
    throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
  return argument[key].get<std::string>();
}

}  // namespace

PetWindowBridge::PetWindowBridge(WindowChannelTransport& transport, Operations operations)
    : m_transport(transport), m_state(std::make_shared<State>(State{std::move(operations), {}})) {}

void PetWindowBridge::start() {
  m_transport.setHandler(
      [state = m_state](const std::string& method, const std::optional<EncodableValue>& argument) {
        return handle(state, method, argument);
      });
}

QCoro::Task<EncodableValue> PetWindowBridge::handle(std::shared_ptr<State> state,
                                                    std::string method,
                                                    std::optional<EncodableValue> argument) {
  const Operations& ops = state->operations;
  const Json arg = argument ? toJson(*argument) : Json(nullptr);
  if (method == "getState") {
    if (!ops.state) throw std::runtime_error("no library state");
    co_return stateValue(ops.state());
  }
  if (method == "adopt") {
    try {
      const std::string petId = textIn(arg, "petId");
      if (!ops.adopt) throw std::runtime_error("adoption is not available");
      co_await ops.adopt(petId);
      co_return EncodableMap{{"ok", true}};
    } catch (const domain::AdoptError& error) {
      co_return EncodableMap{{"ok", false}, {"code", error.code()}, {"message", error.what()}};
    } catch (const std::exception& error) {
      log::line(log::bridge(), std::string("adopt(?) failed: ") + error.what());
      co_return EncodableMap{{"ok", false}, {"code", "prepare_failed"}, {"message", error.what()}};
    }
  }
  if (method == "mainWindowClosing") {
    if (ops.libraryClosing) co_await ops.libraryClosing();
    co_return EncodableValue();
  }
  if (method == "quit") {
    if (ops.quit) ops.quit();
    co_return EncodableValue();
  }
  if (method == "getAccount") {
    const std::optional<Json> view = ops.account ? ops.account() : std::nullopt;
    co_return view ? toEncodable(*view) : EncodableValue();
  }
  if (method == "sendSms" || method == "login" || method == "logout" || method == "syncNow") {
    try {
      if (!ops.accountRequest) throw std::runtime_error("no account keeper");
      const AccountReply reply =
          co_await ops.accountRequest(method, arg.is_object() ? arg : Json::object());
      co_return replyValue(reply);
    } catch (const std::exception& error) {
      log::line(log::bridge(), method + " failed: " + error.what());
      co_return replyValue({.ok = false, .message = kFailedMessage});
    }
  }
  if (method == "getVoices") co_return voicesValue(ops.voices ? ops.voices() : VoiceMap{});
  if (method == "chooseVoice") {
    const std::string petId = textIn(arg, "petId");
    std::optional<std::string> voice;
    if (arg.contains("voice") && arg["voice"].is_string()) voice = arg["voice"].get<std::string>();
    if (!ops.chooseVoice) throw std::runtime_error("voices cannot be chosen yet");
    co_return voicesValue(ops.chooseVoice(petId, voice));
  }
  if (method == "takeReady") co_return readyValue(std::exchange(state->ready, {}));
  if (method == "refreshCustom") {
    [](std::function<QCoro::Task<>()> refresh) -> QCoro::Task<> {
      try {
        if (!refresh) throw std::runtime_error("no custom pet downloader");
        co_await refresh();
      } catch (const std::exception& error) {
        log::line(log::custom(), std::string("refreshCustom failed: ") + error.what());
      }
    }(ops.refreshCustom);
    co_return EncodableValue();
  }
  if (method == "readySeen") {
    try {
      const std::string petId = textIn(arg, "petId");
      if (!ops.readySeen) throw std::runtime_error("notices cannot be kept yet");
      ops.readySeen(petId);
    } catch (const std::exception& error) {
      log::line(log::custom(), std::string("readySeen failed: ") + error.what());
    }
    co_return EncodableValue();
  }
  if (method == "downloadCharacter") {
    try {
      const std::string code = textIn(arg, "code");
      if (!ops.downloadCharacter) throw std::runtime_error("no catalog downloader");
      const auto outcome = co_await ops.downloadCharacter(code);
      co_return EncodableMap{{"ok", outcome.installed}, {"message", outcome.notice}};
    } catch (const std::exception& error) {
      log::line(log::catalog(), std::string("downloadCharacter failed: ") + error.what());
      co_return EncodableMap{{"ok", false}};
    }
  }
  co_return EncodableValue();
}

QCoro::Task<std::optional<Json>> PetWindowBridge::push(std::string method,
                                                       EncodableValue argument) {
  try {
    co_return toJson(
        co_await m_transport.invoke(std::move(method), std::move(argument), kPushLimit));
  } catch (const std::exception&) {
    co_return std::nullopt;  // the main window may not be open
  }
}

QCoro::Task<> PetWindowBridge::pushState(const domain::LibraryState& state) {
  co_await push("stateChanged", stateValue(state));
}

QCoro::Task<> PetWindowBridge::pushAccount(const Json& view) {
  co_await push("accountChanged", toEncodable(view));
}

QCoro::Task<> PetWindowBridge::pushVoices(const VoiceMap& voices) {
  co_await push("voicesChanged", voicesValue(voices));
}

QCoro::Task<> PetWindowBridge::pushProgress(const std::string& code, int64_t done, int64_t total) {
  co_await push("characterProgress",
                EncodableMap{{"code", code}, {"done", done}, {"total", total}});
}

QCoro::Task<> PetWindowBridge::pushDownloadEnded(const std::string& code, bool installed) {
  co_await push("characterProgress", EncodableMap{{"code", code},
                                                  {"done", int64_t(0)},
                                                  {"total", int64_t(0)},
                                                  {"ended", true},
                                                  {"installed", installed}});
}

QCoro::Task<> PetWindowBridge::pushDeliveryProgress(const std::string& petId, int64_t done,
                                                    int64_t total, bool ended) {
  co_await push("deliveryProgress",
                EncodableMap{{"petId", petId}, {"done", done}, {"total", total}, {"ended", ended}});
}

QCoro::Task<> PetWindowBridge::pushReady(std::vector<ReadyPet> pets) {
  const auto state = m_state;
  for (auto& pet : pets) {
    std::erase_if(state->ready, [&pet](const ReadyPet& old) { return old.petId == pet.petId; });
    state->ready.push_back(std::move(pet));
  }
  // Out of the list while offered, so that no other offer or "takeReady" hands them out again.
  const std::vector<ReadyPet> offered = std::exchange(state->ready, {});
  if (offered.empty()) co_return;
  const auto reply = co_await push("petsReady", readyValue(offered));
  if (reply && reply->is_object() && reply->contains("taken") && (*reply)["taken"] == true)
    co_return;
  // Not taken: back in front of what came meanwhile, unless a newer entry of the pet came too.
  std::vector<ReadyPet> back;
  for (const auto& pet : offered)
    if (std::none_of(state->ready.begin(), state->ready.end(),
                     [&pet](const ReadyPet& newer) { return newer.petId == pet.petId; }))
      back.push_back(pet);
  state->ready.insert(state->ready.begin(), back.begin(), back.end());
}

void MainWindowBridge::start() {
  m_transport.setHandler(
      [this, open = std::weak_ptr<bool>(m_open)](
          const std::string& method,
          const std::optional<EncodableValue>& argument) -> QCoro::Task<EncodableValue> {
        const auto alive = open.lock();
        // Closed: the pet window keeps what it sent (ready pets stay pending).
        if (!alive || !*alive) throw std::runtime_error("the library is closed");
        try {
          const Json arg = argument ? toJson(*argument) : Json(nullptr);
          if (method == "stateChanged") {
            states.publish(domain::LibraryState::fromJson(arg));
          } else if (method == "accountChanged") {
            accounts.publish(arg);
          } else if (method == "voicesChanged") {
            voices.publish(voicesFrom(arg));
          } else if (method == "petsReady") {
            // Taken only when someone heard them; otherwise they wait for "takeReady".
            const auto pets = readyFrom(arg);
            co_return EncodableMap{{"taken", !pets.empty() && readyPets.publish(pets)}};
          } else if (method == "deliveryProgress") {
            if (arg.is_object() && arg.contains("petId") && arg["petId"].is_string() &&
                arg.contains("done") && arg["done"].is_number_integer() && arg.contains("total") &&
                arg["total"].is_number_integer())
              deliveryProgress.publish({.code = arg["petId"].get<std::string>(),
                                        .done = arg["done"].get<int64_t>(),
                                        .total = arg["total"].get<int64_t>(),
                                        .ended = arg.contains("ended") && arg["ended"] == true});
          } else if (method == "characterProgress") {
            if (arg.is_object() && arg.contains("code") && arg["code"].is_string() &&
                arg.contains("done") && arg["done"].is_number_integer() && arg.contains("total") &&
                arg["total"].is_number_integer())
              characterProgress.publish(
                  {.code = arg["code"].get<std::string>(),
                   .done = arg["done"].get<int64_t>(),
                   .total = arg["total"].get<int64_t>(),
                   .ended = arg.contains("ended") && arg["ended"] == true,
                   .installed = arg.contains("installed") && arg["installed"] == true});
          }
        } catch (const std::exception& error) {
          log::line(log::bridge(), method + " event unreadable: " + error.what());
        }
        co_return EncodableValue();
      });
}

void MainWindowBridge::close() {
  *m_open = false;
}

QCoro::Task<domain::LibraryState> MainWindowBridge::getState() {
  try {
    const EncodableValue value = co_await m_transport.invoke("getState", std::nullopt, kShortLimit);
    co_return domain::LibraryState::fromJson(toJson(value));
  } catch (const std::exception&) {
    throw BridgeTimeout("getState");
  }
}

QCoro::Task<> MainWindowBridge::adopt(std::string petId) {
  // The acknowledgement is whichever comes first: a state naming the pet, or the reply itself.
  platform::Promise<void> acknowledged(m_scope);
  const uint64_t listening =
      states.listen([acknowledged, petId](const domain::LibraryState& state) {
        if (state.preparingPetId() == petId || state.currentPetId() == petId)
          acknowledged.resolve();
      });
  const auto reply = platform::toFuture(
      m_scope, m_transport.invoke("adopt", EncodableMap{{"petId", petId}}, kAdoptLimit));
  [](platform::Future<EncodableValue> reply,
     platform::Promise<void> acknowledged) -> QCoro::Task<> {
    try {
      co_await reply;
    } catch (const std::exception&) {
    }
    acknowledged.resolve();
  }(reply, acknowledged);
  try {
    co_await platform::withTimeout(kShortLimit, acknowledged.future(), "ack");
  } catch (const platform::TimeoutError&) {
    states.forget(listening);
    throw BridgeTimeout("ack");
  }
  states.forget(listening);
  Json answer;
  try {
    answer = toJson(co_await reply);
  } catch (const std::exception&) {
    throw BridgeTimeout("adopt");
  }
  if (answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() &&
      answer["ok"].get<bool>())
    co_return;
  const std::string code =
      answer.is_object() && answer.contains("code") && answer["code"].is_string()
          ? answer["code"].get<std::string>()
          : "prepare_failed";
  const std::string message =
      answer.is_object() && answer.contains("message") && answer["message"].is_string()
          ? answer["message"].get<std::string>()
          : "";
  throw domain::AdoptError(code, message);
}

QCoro::Task<> MainWindowBridge::mainWindowClosing() {
  try {
    co_await m_transport.invoke("mainWindowClosing", std::nullopt, kShortLimit);
  } catch (const std::exception&) {
  }
}

void MainWindowBridge::send(std::string method, std::optional<EncodableValue> argument) {
  [](WindowChannelTransport& transport, std::string method,
     std::optional<EncodableValue> argument) -> QCoro::Task<> {
    try {
      co_await transport.invoke(std::move(method), std::move(argument), kShortLimit);
    } catch (const std::exception&) {
    }
  }(m_transport, std::move(method), std::move(argument));
}

void MainWindowBridge::quit() {
  send("quit");
}

void MainWindowBridge::refreshCustom() {
  send("refreshCustom");
}

void MainWindowBridge::readySeen(std::string petId) {
  send("readySeen", EncodableMap{{"petId", std::move(petId)}});
}

QCoro::Task<std::optional<Json>> MainWindowBridge::getAccount() {
  try {
    const Json view = toJson(co_await m_transport.invoke("getAccount", std::nullopt, kShortLimit));
    if (view.is_null()) co_return std::nullopt;
    co_return view;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<AccountReply> MainWindowBridge::account(std::string method,
                                                    std::optional<EncodableValue> argument) {
  try {
    co_return replyFrom(
        toJson(co_await m_transport.invoke(method, std::move(argument), kAccountLimit)));
  } catch (const platform::TimeoutError&) {
    co_return AccountReply{.ok = false, .message = kTimedOutMessage};
  } catch (const std::exception& error) {
    log::line(log::bridge(), method + " failed: " + error.what());
    co_return AccountReply{.ok = false, .message = kFailedMessage};
  }
}

QCoro::Task<AccountReply> MainWindowBridge::sendSms(std::string phone) {
  co_return co_await account("sendSms", EncodableMap{{"phone", phone}});
}

QCoro::Task<AccountReply> MainWindowBridge::login(std::string phone, std::string code) {
  co_return co_await account("login", EncodableMap{{"phone", phone}, {"code", code}});
}

QCoro::Task<AccountReply> MainWindowBridge::logout() {
  co_return co_await account("logout", std::nullopt);
}

QCoro::Task<AccountReply> MainWindowBridge::syncNow() {
  co_return co_await account("syncNow", std::nullopt);
}

QCoro::Task<std::optional<VoiceMap>> MainWindowBridge::getVoices() {
  try {
    co_return voicesFrom(
        toJson(co_await m_transport.invoke("getVoices", std::nullopt, kShortLimit)));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<VoiceMap>> MainWindowBridge::chooseVoice(
    std::string petId, std::optional<std::string> voice) {
  try {
    const EncodableValue argument = EncodableMap{
        {"petId", petId}, {"voice", voice ? EncodableValue(*voice) : EncodableValue()}};
    co_return voicesFrom(toJson(co_await m_transport.invoke("chooseVoice", argument, kShortLimit)));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::vector<ReadyPet>> MainWindowBridge::takeReady() {
  try {
    co_return readyFrom(
        toJson(co_await m_transport.invoke("takeReady", std::nullopt, kShortLimit)));
  } catch (const std::exception&) {
    co_return std::vector<ReadyPet>{};
  }
}

QCoro::Task<domain::CharacterDownload> MainWindowBridge::downloadCharacter(std::string code) {
  domain::CharacterDownload outcome;
  try {
    const Json answer = toJson(co_await m_transport.invoke(
        "downloadCharacter", EncodableMap{{"code", code}}, kDownloadLimit));
    if (!answer.is_object()) co_return outcome;
    outcome.installed =
        answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
    if (!outcome.installed && answer.contains("message") && answer["message"].is_string())
      outcome.notice = answer["message"].get<std::string>();
  } catch (const std::exception&) {
    // No answer, or none in time: not installed, and trying again may help.
  }
  co_return outcome;
}

}  // namespace moxie::services
