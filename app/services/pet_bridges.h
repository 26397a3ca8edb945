#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/catalog_character.h"
#include "domain/library_state.h"
#include "services/encodable_json.h"
#include "services/window_channel_transport.h"

namespace moxie::services {

using VoiceMap = std::map<std::string, std::string>;

// The main window's error when the pet window does not answer in time; names the step.
class BridgeTimeout : public std::runtime_error {
 public:
  explicit BridgeTimeout(const std::string& label)
      : std::runtime_error("BridgeTimeout(" + label + ")"), m_label(label) {}
  const std::string& label() const { return m_label; }

 private:
  std::string m_label;
};

// A custom pet delivered and installed, not yet taken by the main window.
struct ReadyPet {
  std::string petId;
  std::string name;
  friend bool operator==(const ReadyPet&, const ReadyPet&) = default;
};

// The answer to an account request.
struct AccountReply {
  bool ok = false;
  std::string message;
  std::optional<int64_t> retryAfter;
  friend bool operator==(const AccountReply&, const AccountReply&) = default;
};

inline constexpr char kFailedMessage[] = "操作失败，请重试";
inline constexpr char kTimedOutMessage[] = "操作超时，请重试";

// The pet window's end of "moxie/pet": answers the main window's requests through the operations
// it is given (an operation not given yet answers as a failure does) and pushes events, each
// waiting at most 3 s and failing silently (the main window may not be open). Keeps the ready-pet
// list until the main window takes it.
class PetWindowBridge {
 public:
  static constexpr platform::Millis kPushLimit{3000};

  struct Operations {
    std::function<domain::LibraryState()> state;
    // Adoption on the user's request; throws AdoptError.
    std::function<QCoro::Task<>(std::string petId)> adopt;
    std::function<QCoro::Task<>()> libraryClosing;
    std::function<void()> quit;
    std::function<std::optional<Json>()> account;
    // "sendSms", "login", "logout", "syncNow" with their argument map.
    std::function<QCoro::Task<AccountReply>(std::string method, Json argument)> accountRequest;
    std::function<VoiceMap()> voices;
    // A voice id, or none for silence; answers the choices after the change.
    std::function<VoiceMap(std::string petId, std::optional<std::string> voice)> chooseVoice;
    std::function<QCoro::Task<>()> refreshCustom;
    std::function<QCoro::Task<domain::CharacterDownload>(std::string code)> downloadCharacter;
    // The user has seen that a made-to-order pet is ready (dismissed or took up the notice).
    std::function<void(std::string petId)> readySeen;
  };

  PetWindowBridge(WindowChannelTransport& transport, Operations operations);

  // Installs the handler of the main window's requests.
  void start();

  QCoro::Task<> pushState(const domain::LibraryState& state);
  QCoro::Task<> pushAccount(const Json& view);
  QCoro::Task<> pushVoices(const VoiceMap& voices);
  QCoro::Task<> pushProgress(const std::string& code, int64_t done, int64_t total);
  // A catalog download has ended, whoever started it.
  QCoro::Task<> pushDownloadEnded(const std::string& code, bool installed);
  // A delivered made-to-order pet being fetched to this computer: its files so far, or its end.
  QCoro::Task<> pushDeliveryProgress(const std::string& petId, int64_t done, int64_t total,
                                     bool ended);
  // Adds the pets to the ready list (a pet already there is replaced, keeping the latest name)
  // and offers the list; it leaves the list while offered, and comes back unless the main window
  // says someone took it (a pet added again meanwhile keeps its newer entry).
  QCoro::Task<> pushReady(std::vector<ReadyPet> pets);

  const std::vector<ReadyPet>& pendingReady() const { return m_state->ready; }

 private:
  struct State {
    Operations operations;
    std::vector<ReadyPet> ready;
  };
  static QCoro::Task<EncodableValue> handle(std::shared_ptr<State> state, std::string method,
                                            std::optional<EncodableValue> argument);
  // The main window's reply, none when the push failed.
  QCoro::Task<std::optional<Json>> push(std::string method, EncodableValue argument);

  WindowChannelTransport& m_transport;
  // Shared with the handler, which the channel may hold a little longer than the bridge lives.
  std::shared_ptr<State> m_state;
};

// The main window's end of "moxie/pet": its requests with their time-outs and fallbacks, and the
// pet window's events published to listeners until it is closed.
class MainWindowBridge {
 public:
  static constexpr platform::Millis kShortLimit{3000};
  static constexpr platform::Millis kAccountLimit{25'000};
  static constexpr platform::Millis kAdoptLimit{60'000};
  static constexpr platform::Millis kDownloadLimit{600'000};

  template <typename T>
  class Events {
   public:
    using Listener = std::function<void(const T&)>;
    uint64_t listen(Listener listener) {
      m_listeners.emplace(++m_last, std::move(listener));
      return m_last;
    }
    void forget(uint64_t id) { m_listeners.erase(id); }
    // Whether anyone heard it.
    bool publish(const T& value) {
      auto listeners = m_listeners;
      bool heard = false;
      for (auto& [id, listener] : listeners) {
        if (!m_listeners.contains(id)) continue;
        listener(value);
        heard = true;
      }
      return heard;
    }
    void clear() { m_listeners.clear(); }

   private:
    std::map<uint64_t, Listener> m_listeners;
    uint64_t m_last = 0;
  };

  MainWindowBridge(platform::Scope& scope, WindowChannelTransport& transport)
      : m_scope(scope), m_transport(transport) {}
  ~MainWindowBridge() { close(); }

  // Installs the handler of the pet window's events.
  void start();
  // Stops publishing events.
  void close();

  // Throws BridgeTimeout("getState").
  QCoro::Task<domain::LibraryState> getState();
  // Throws AdoptError with the pet window's code, or BridgeTimeout("ack") / ("adopt").
  QCoro::Task<> adopt(std::string petId);
  QCoro::Task<> mainWindowClosing();
  void quit();
  QCoro::Task<std::optional<Json>> getAccount();
  QCoro::Task<AccountReply> sendSms(std::string phone);
  QCoro::Task<AccountReply> login(std::string phone, std::string code);
  QCoro::Task<AccountReply> logout();
  QCoro::Task<AccountReply> syncNow();
  QCoro::Task<std::optional<VoiceMap>> getVoices();
  QCoro::Task<std::optional<VoiceMap>> chooseVoice(std::string petId,
                                                   std::optional<std::string> voice);
  QCoro::Task<std::vector<ReadyPet>> takeReady();
  void refreshCustom();
  void readySeen(std::string petId);
  // Not installed, without a notice, when the pet window does not answer in time.
  QCoro::Task<domain::CharacterDownload> downloadCharacter(std::string code);

  Events<domain::LibraryState> states;
  Events<Json> accounts;
  Events<VoiceMap> voices;
  Events<std::vector<ReadyPet>> readyPets;
  // A catalog download's progress; `ended` once it is over, `installed` telling how.
  struct Progress {
    std::string code;
    int64_t done = 0;
    int64_t total = 0;
    bool ended = false;
    bool installed = false;
  };
  Events<Progress> characterProgress;
  // A delivered made-to-order pet being fetched; `code` holds its pet id.
  Events<Progress> deliveryProgress;

 private:
  QCoro::Task<AccountReply> account(std::string method, std::optional<EncodableValue> argument);
  void send(std::string method, std::optional<EncodableValue> argument = std::nullopt);

  platform::Scope& m_scope;
  WindowChannelTransport& m_transport;
  std::shared_ptr<bool> m_open = std::make_shared<bool>(true);
};

}  // namespace moxie::services
