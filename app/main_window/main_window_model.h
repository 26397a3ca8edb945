#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/account_view.h"
#include "domain/catalog_character.h"
#include "domain/custom_request.h"
#include "domain/library.h"
#include "domain/library_state.h"
#include "domain/plaza.h"
#include "main_window/library_sources.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/pet_bridges.h"

namespace moxie::main_window {

// What a pet card shows, worked out from the model.
struct CardInputs {
  domain::Pet pet;
  domain::CardStatus status = domain::CardStatus::adoptable;
  std::optional<std::string> chosenVoice;  // one of the pet's voices, else none (silent)
  std::optional<domain::DownloadState> download;
  double progress = 0;
  std::optional<std::string> code;
  domain::MainButton button;
  bool voiceLine = false;
  bool dimmed = false;
  // Why the last download of this card failed, shown on the card until the next attempt.
  std::optional<std::string> downloadFailure;
};

// The one model behind every screen of the library window. It mirrors what the pet window tells
// it, carries out the user's commands over "moxie/pet" and produces the notices the screens show.
// Listeners hear every change. GUI thread only; its tasks run in the window's scope, so nothing it
// started runs after the window is gone.
class MainWindowModel {
 public:
  // While a request is being made and its page is shown: often enough that a person watching sees
  // each stage (the server takes about ten seconds a stage), cheap as the list is small.
  static constexpr platform::Millis kCustomPoll{5'000};
  static constexpr int64_t kCatalogAgainAfterMs = 60'000;

  struct Deps {
    services::MainWindowBridge& bridge;
    const PetShelf& shelf;
    CatalogSource& catalog;
    CustomRequestSource& customs;
    platform::Scope& scope;
    const platform::Clock& clock;
  };

  explicit MainWindowModel(Deps deps);
  MainWindowModel(const MainWindowModel&) = delete;
  MainWindowModel& operator=(const MainWindowModel&) = delete;
  ~MainWindowModel();

  using Listener = std::function<void()>;
  uint64_t listen(Listener listener);
  void forget(uint64_t id);

  QCoro::Task<> start();

  // Navigation.
  int tab() const { return m_tab; }
  domain::Category category() const { return m_category; }
  domain::Group group() const { return domain::groupOf(m_category); }
  void setTab(int tab);
  void setGroup(domain::Group group);
  void setCategory(domain::Category category);
  void requireLogin();

  // Grid contents and look-ups.
  std::vector<domain::PlazaEntry> plazaPets() const;
  std::vector<domain::Pet> minePets() const;
  const domain::Pet* petById(const std::string& id) const;
  std::optional<domain::CatalogCharacter> characterOf(const std::string& code) const;
  CardInputs cardFor(const domain::PlazaEntry& entry) const;
  bool isComplete(const std::string& petId) const { return m_completeIds.contains(petId); }

  // The user's commands. Each notifies as it goes; none throws.
  QCoro::Task<> adopt(std::string petId);
  QCoro::Task<> download(std::string code);
  QCoro::Task<> chooseVoice(std::string petId, std::optional<std::string> voice);
  QCoro::Task<> adoptReady();
  void dismissReady();

  // The account.
  const domain::AccountView& account() const { return m_account; }
  bool accountBusy() const { return m_accountBusy; }
  const std::optional<std::string>& accountError() const { return m_accountError; }
  // What went well, for the line where errors show: "验证码已发送".
  const std::optional<std::string>& accountNotice() const { return m_accountNotice; }
  int resendIn() const { return m_resendIn; }
  QCoro::Task<> sendCode(std::string phone);
  QCoro::Task<> login(std::string phone, std::string code);
  void clearAccountError();
  QCoro::Task<> logout();
  QCoro::Task<> syncNow();
  QCoro::Task<> loginExpired();

  // Made-to-order requests.
  const std::vector<domain::CustomRequestInfo>& customRequests() const { return m_customs; }
  QCoro::Task<> loadCustoms();
  bool customPollRunning() const { return m_customPoll.isActive(); }
  const std::optional<services::ReadyPet>& readyNotice() const { return m_readyNotice; }
  // Delivered pets being fetched to this computer, by pet id: the part done, 0 to 1.
  const std::map<std::string, double>& deliveryProgress() const { return m_deliveries; }

  // The window.
  bool visible() const { return m_visible; }
  void setVisible(bool visible);
  QCoro::Task<> closing();
  void quit();

  // Read and cleared by the main screen after each notification.
  std::optional<std::string> takeMessage();
  bool takeCloseFlow();

  // Mirrors and data.
  const domain::LibraryState& libraryState() const { return m_state; }
  const services::VoiceMap& voiceChoices() const { return m_voices; }
  const std::vector<domain::Pet>& localPets() const { return m_localPets; }
  const std::vector<domain::CatalogCharacter>& catalog() const { return m_catalog; }
  const std::map<std::string, double>& downloadProgress() const { return m_progress; }
  // Code to the notice of its last failed download; gone once it is tried again.
  const std::map<std::string, std::string>& downloadFailures() const { return m_failures; }

 private:
  void notify();
  void say(std::string text);
  void rescan();
  domain::LibraryView libraryView() const;
  QCoro::Task<> refreshCatalog();
  QCoro::Task<> reloadVoices();
  void petsArrived(const std::vector<services::ReadyPet>& pets);
  void progressed(const services::MainWindowBridge::Progress& progress);
  void deliveryProgressed(const services::MainWindowBridge::Progress& progress);
  void updateCustomPoll();
  QCoro::Task<services::AccountReply> accountRequest(std::string method, std::string phone = {},
                                                     std::string code = {});
  void startCodeWait(int seconds);
  void stopCodeWait();
  // Runs a task nobody waits for; a failure is logged.
  void launch(QCoro::Task<> task, const char* what);

  Deps m_deps;
  std::map<uint64_t, Listener> m_listeners;
  uint64_t m_lastListener = 0;
  std::vector<uint64_t> m_bridgeListeners[6];

  std::vector<domain::Pet> m_localPets;
  std::set<std::string> m_completeIds;
  std::vector<domain::CatalogCharacter> m_catalog;
  std::map<std::string, double> m_progress;
  std::map<std::string, std::string> m_failures;
  // Downloads in m_progress that the pet window started, not the user.
  std::set<std::string> m_mirrored;
  services::VoiceMap m_voices;
  domain::LibraryState m_state;
  domain::Category m_category = domain::Category::allPets;
  int m_tab = 0;
  std::optional<std::string> m_pendingMessage;
  bool m_closeFlow = false;
  bool m_expiring = false;
  domain::AccountView m_account;
  bool m_accountBusy = false;
  std::optional<std::string> m_accountError;
  std::optional<std::string> m_accountNotice;
  int m_resendIn = 0;
  platform::TimerHandle m_codeWait;
  std::vector<domain::CustomRequestInfo> m_customs;
  uint64_t m_customsGeneration = 0;
  platform::TimerHandle m_customPoll;
  std::optional<services::ReadyPet> m_readyNotice;
  std::map<std::string, double> m_deliveries;
  std::set<std::string> m_announced;
  bool m_visible = true;
  std::optional<int64_t> m_lastCatalogAttempt;
  bool m_refreshing = false;
  // Set while the model lives; tasks check it after each wait.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace moxie::main_window
