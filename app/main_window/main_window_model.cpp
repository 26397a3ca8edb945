/*
 * Holds the state that the library window shows and updates it by two routes: pushes heard through
 * the bridge's listeners, and commands that run as coroutines and wait for the bridge's answers.
 * Screens subscribe with listen(), are told of changes by notify() and then read the state through
 * the getters and cardFor(). start() is meant to run once, since it subscribes to the bridge and
 * fills the mirrors. Coroutines that touch the model after a wait first check a weak_ptr to
 * m_alive, because the model may be destroyed while they are suspended.
 */
#include "main_window/main_window_model.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "services/detached.h"
#include "services/log.h"

namespace moxie::main_window {

using domain::Category;
using domain::Group;
using services::AccountReply;

namespace {

// Whitespace inside the text is kept, and text that is all blanks gives an empty string. For " 138
// \n", first is 1 and last is 3, so three characters are taken from position 1.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Takes eleven digits, the first a 1 and the second 3 to 9. Spaces and a country prefix fail the
// match, so callers trim the input first.
bool isPhone(const std::string& phone) {
  static const std::regex kPhone("^1[3-9][0-9]{9}$");
  return std::regex_match(phone, kPhone);
}

// The code stays a string because leading zeros count: "012345" is a valid code.
bool isCode(const std::string& code) {
  static const std::regex kCode("^[0-9]{6}$");
  return std::regex_match(code, kCode);
}

}  // namespace

MainWindowModel::MainWindowModel(Deps deps) : m_deps(deps) {}

// The bridge is held by reference and its listeners capture this, so they have to be removed here.
// Waiting tasks see the end of the model through their weak_ptr, which expires when m_alive itself
// is destroyed, after this body.
MainWindowModel::~MainWindowModel() {
  *m_alive = false;
  auto& bridge = m_deps.bridge;
  // Each index stands for the same signal here as in start(); an id has to go back to the signal
  // that issued it.
  for (auto id : m_bridgeListeners[0]) bridge.states.forget(id);
  for (auto id : m_bridgeListeners[1]) bridge.accounts.forget(id);
  for (auto id : m_bridgeListeners[2]) bridge.voices.forget(id);
  for (auto id : m_bridgeListeners[3]) bridge.readyPets.forget(id);
  for (auto id : m_bridgeListeners[4]) bridge.characterProgress.forget(id);
  for (auto id : m_bridgeListeners[5]) bridge.deliveryProgress.forget(id);
}

// Ids count up from 1 and are not reused, so a late forget() cannot remove somebody else's
// listener.
uint64_t MainWindowModel::listen(Listener listener) {
  m_listeners.emplace(++m_lastListener, std::move(listener));
  return m_lastListener;
}

void MainWindowModel::forget(uint64_t id) {
  m_listeners.erase(id);
}

// Runs over a copy, as a listener may call listen() or forget() while it is being told. One
// forgotten earlier in the round is skipped, and one added during it waits for the next.
void MainWindowModel::notify() {
  auto listeners = m_listeners;
  for (auto& [id, listener] : listeners)
    if (m_listeners.contains(id)) listener();
}

// There is one slot for messages: a second one said before takeMessage() reads the first replaces
// it.
void MainWindowModel::say(std::string text) {
  m_pendingMessage = std::move(text);
  notify();
}

void MainWindowModel::launch(QCoro::Task<> task, const char* what) {
  services::detached(std::move(task), log::bridge(), what);
}

// Rebuilds both lists from the shelf, so a pet that went away or is no longer complete drops out.
// It does not notify; callers do that once their other changes are made.
void MainWindowModel::rescan() {
  m_localPets = m_deps.shelf.scan();
  m_completeIds.clear();
  for (const auto& pet : m_localPets)
    if (m_deps.shelf.isComplete(pet)) m_completeIds.insert(pet.id);
}

// ---- Start ----

QCoro::Task<> MainWindowModel::start() {
  // This copy lives in the coroutine's own frame, so it can still be read when the model is gone.
  const std::weak_ptr<bool> alive = m_alive;
  rescan();
  // The saved catalog fills the grid until refreshCatalog() replaces it; if that fetch fails, it
  // simply stays.
  if (auto cached = m_deps.catalog.load()) m_catalog = std::move(*cached);

  auto& bridge = m_deps.bridge;
  bridge.start();
  bool statePushed = false;
  bool accountPushed = false;
  // The listeners outlive this coroutine's frame, so the flags they set are shared rather than
  // local. The first is for the library state, the second for the account.
  auto pushedFlags = std::make_shared<std::pair<bool, bool>>(false, false);
  // Listening begins before the first wait, so whatever is pushed during it is heard.
  m_bridgeListeners[3].push_back(
      bridge.readyPets.listen([this](const auto& pets) { petsArrived(pets); }));
  m_bridgeListeners[4].push_back(
      bridge.characterProgress.listen([this](const auto& progress) { progressed(progress); }));
  m_bridgeListeners[5].push_back(bridge.deliveryProgress.listen(
      [this](const auto& progress) { deliveryProgressed(progress); }));
  m_bridgeListeners[2].push_back(bridge.voices.listen([this](const services::VoiceMap& voices) {
    m_voices = voices;
    notify();
  }));
  m_bridgeListeners[0].push_back(
      bridge.states.listen([this, pushedFlags](const domain::LibraryState& state) {
        pushedFlags->first = true;
        m_state = state;
        notify();
      }));

  launch(refreshCatalog(), "catalog refresh");

  try {
    auto state = co_await bridge.getState();
    if (alive.expired()) co_return;
    // A state pushed during the wait is taken as newer than the answer, which is then dropped.
    statePushed = pushedFlags->first;
    if (!statePushed) m_state = std::move(state);
  } catch (const std::exception&) {
    // The pet window did not answer: the state comes with its next push.
  }
  // Also reached when getState() threw, in which case the check inside the try was skipped.
  if (alive.expired()) co_return;

  // A pushed account may mean another user or none, so the request list is loaded again with it.
  m_bridgeListeners[1].push_back(bridge.accounts.listen([this, pushedFlags](const auto& view) {
    pushedFlags->second = true;
    m_account = domain::AccountView::fromJson(view);
    notify();
    launch(loadCustoms(), "custom list");
  }));
  const auto view = co_await bridge.getAccount();
  if (alive.expired()) co_return;
  accountPushed = pushedFlags->second;
  if (view && !accountPushed) m_account = domain::AccountView::fromJson(*view);

  co_await reloadVoices();
  if (alive.expired()) co_return;
  // Fetches the pets that were ready before the listener existed. One that was pushed as well is
  // not announced twice, because petsArrived() remembers the ids.
  petsArrived(co_await bridge.takeReady());
  if (alive.expired()) co_return;
  notify();
}

QCoro::Task<> MainWindowModel::refreshCatalog() {
  const std::weak_ptr<bool> alive = m_alive;
  // One refresh at a time: two would fetch the same card pictures into one another's files.
  if (m_refreshing) co_return;
  m_refreshing = true;
  // Clears m_refreshing on every way out, exceptions included. The flag is a reference into the
  // model, so it is left alone once the model is gone.
  struct Done {
    std::weak_ptr<bool> alive;
    bool& flag;
    ~Done() {
      if (!alive.expired()) flag = false;
    }
  } done{alive, m_refreshing};
  // Noted before the fetch, so a failed attempt also counts and setVisible() does not retry at
  // each showing.
  m_lastCatalogAttempt = m_deps.clock.nowMs();
  std::vector<domain::CatalogCharacter> fetched;
  try {
    fetched = co_await m_deps.catalog.fetch();
  } catch (const std::exception& error) {
    if (!alive.expired())
      log::line(log::catalog(),
                std::string("catalog not fetched (") + error.what() + "); keeping the cache");
    co_return;
  }
  if (alive.expired()) co_return;
  // Shown before it is saved and before the pictures come, so a failed write costs only the cache
  // and not the view.
  m_catalog = fetched;
  notify();
  try {
    m_deps.catalog.save(fetched);
  } catch (const std::exception& error) {
    log::line(log::catalog(), std::string("catalog not saved (") + error.what() + ")");
  }
  for (const auto& character : fetched) {
    std::error_code error;
    const auto card = m_deps.catalog.cardFile(character.code);
    const bool had = std::filesystem::exists(card, error);
    co_await m_deps.catalog.cacheCard(character);
    if (alive.expired()) co_return;
    // Only a picture that was not there before is worth a redraw; a run in which every card is
    // already cached stays quiet here.
    if (!had && std::filesystem::exists(card, error)) notify();
  }
}

QCoro::Task<> MainWindowModel::reloadVoices() {
  const std::weak_ptr<bool> alive = m_alive;
  auto voices = co_await m_deps.bridge.getVoices();
  // With no answer the present choices stay as they are.
  if (alive.expired() || !voices) co_return;
  m_voices = std::move(*voices);
  notify();
}

// ---- Navigation ----

void MainWindowModel::setTab(int tab) {
  m_tab = tab;
  updateCustomPoll();
  notify();
  // The poll first fires after its interval, and only runs if a known request is in production, so
  // entering the tab fetches the list at once.
  if (tab == 1) launch(loadCustoms(), "custom list");
}

void MainWindowModel::setGroup(Group group) {
  // Choosing the current group again must not throw the user back to its first category.
  if (group == domain::groupOf(m_category)) return;
  m_category = domain::firstCategoryOf(group);
  notify();
}

void MainWindowModel::setCategory(Category category) {
  m_category = category;
  notify();
}

void MainWindowModel::requireLogin() {
  m_tab = 1;
  notify();
}

// ---- Contents ----

domain::LibraryView MainWindowModel::libraryView() const {
  return {.localPets = m_localPets,
          .completeIds = m_completeIds,
          .catalog = m_catalog,
          .downloadProgress = m_progress,
          .cardOf = [this](const std::string& code) -> std::optional<std::filesystem::path> {
            std::error_code error;
            auto card = m_deps.catalog.cardFile(code);
            // On failure file_size() returns the largest value of its type, which passes the test
            // for more than 0, so the error has to be checked too. An empty file counts as no
            // picture.
            if (std::filesystem::file_size(card, error) > 0 && !error) return card;
            return std::nullopt;
          }};
}

std::vector<domain::PlazaEntry> MainWindowModel::plazaPets() const {
  return domain::plazaPets(libraryView(), m_category);
}

std::vector<domain::Pet> MainWindowModel::minePets() const {
  return domain::adoptedPets(m_localPets, m_state);
}

// rescan() replaces m_localPets, so the result should not be kept across a wait or a notification.
const domain::Pet* MainWindowModel::petById(const std::string& id) const {
  return domain::byId(m_localPets, id);
}

std::optional<domain::CatalogCharacter> MainWindowModel::characterOf(
    const std::string& code) const {
  for (const auto& character : m_catalog)
    if (character.code == code) return character;
  return std::nullopt;
}

CardInputs MainWindowModel::cardFor(const domain::PlazaEntry& entry) const {
  CardInputs card{.pet = entry.pet};
  // A catalog entry brings its own code, while a local pet's is worked out from the pet. Without a
  // code the card has no download state, progress or failure.
  card.code = entry.remote ? std::optional(entry.remote->code) : domain::codeOf(entry.pet);
  if (card.code) {
    card.download = domain::downloadStateOf(libraryView(), *card.code);
    if (const auto it = m_progress.find(*card.code); it != m_progress.end())
      card.progress = it->second;
    if (const auto it = m_failures.find(*card.code); it != m_failures.end())
      card.downloadFailure = it->second;
  }
  // A remote entry counts as not complete, whatever is stored here under the same id.
  card.status =
      domain::cardStatusFor(!entry.remote && isComplete(entry.pet.id), entry.pet.id, m_state);
  // The stored choice is checked against the pet's own voices: "off", or a voice the pet no longer
  // has, matches none and the card shows as silent.
  if (const auto chosen = m_voices.find(entry.pet.id); chosen != m_voices.end()) {
    for (const auto& voice : entry.pet.voices)
      if (voice.id == chosen->second) card.chosenVoice = voice.id;
  }
  // These come last because they are worked out from the download, progress and status set above.
  card.button = domain::mainButtonFor(card.download, card.progress, card.status, entry.pet.species);
  card.voiceLine = domain::showsVoiceLine(entry.pet, card.download);
  card.dimmed = domain::dimsPicture(card.status, card.download);
  return card;
}

// ---- Commands ----

QCoro::Task<> MainWindowModel::adopt(std::string petId) {
  const std::weak_ptr<bool> alive = m_alive;
  std::optional<std::string> notice;
  try {
    co_await m_deps.bridge.adopt(petId);
  } catch (const domain::AdoptError& error) {
    notice = error.code() == "missing_assets" ? "素材缺失" : "切换失败，请重试";
  } catch (const std::exception&) {
    notice = "切换失败，请重试";
  }
  // Success says nothing and leaves m_state alone; that changes when the bridge pushes a new
  // library state.
  if (notice && !alive.expired()) say(*notice);
}

QCoro::Task<> MainWindowModel::download(std::string code) {
  const std::weak_ptr<bool> alive = m_alive;
  // An entry in m_progress means the download is running, whether the user or the pet window began
  // it. It is set before the wait, so a second click finds it.
  if (m_progress.contains(code)) co_return;
  m_progress[code] = 0;
  m_failures.erase(code);
  notify();
  const auto outcome = co_await m_deps.bridge.downloadCharacter(code);
  if (alive.expired()) co_return;
  // progressed() leaves the end of a user's download alone, so the entry is removed here, on
  // success and on failure.
  m_progress.erase(code);
  if (outcome.installed) {
    rescan();
  } else {
    // Said on the card that failed rather than at the bottom of the window, far from it.
    m_failures[code] = outcome.notice.empty() ? std::string("下载失败，请重试") : outcome.notice;
  }
  notify();
}

void MainWindowModel::progressed(const services::MainWindowBridge::Progress& progress) {
  auto it = m_progress.find(progress.code);
  if (progress.ended) {
    // A download the user started ends with its answer; one the pet window started (bringing the
    // account's pets to this computer) ends here, on its card like any other.
    if (!m_mirrored.erase(progress.code)) return;
    m_progress.erase(progress.code);
    rescan();
    if (!progress.installed) m_failures[progress.code] = "下载失败，请重试";
    notify();
    return;
  }
  // Progress for a code nobody here asked for: it is marked as mirrored so that its ended push can
  // clear it again.
  if (it == m_progress.end()) {
    it = m_progress.emplace(progress.code, 0.0).first;
    m_mirrored.insert(progress.code);
    m_failures.erase(progress.code);
  }
  // With no total known the last value stays. 30 of 120 gives 0.25, and 130 of 120 is held at 1.
  if (progress.total > 0)
    it->second = std::clamp(
        static_cast<double>(progress.done) / static_cast<double>(progress.total), 0.0, 1.0);
  notify();
}

void MainWindowModel::deliveryProgressed(const services::MainWindowBridge::Progress& progress) {
  if (progress.ended) {
    // The end of a delivery that was never listed changes nothing, so there is no rescan or
    // redraw.
    if (!m_deliveries.erase(progress.code)) return;
    // The pet may be in now: its card shows, and its request is no longer missing it.
    rescan();
  } else if (progress.total > 0) {
    m_deliveries[progress.code] = std::clamp(
        static_cast<double>(progress.done) / static_cast<double>(progress.total), 0.0, 1.0);
  } else {
    // emplace() leaves an existing entry as it is, so an update without a total cannot throw the
    // bar back to 0.
    m_deliveries.emplace(progress.code, 0.0);
  }
  notify();
}

QCoro::Task<> MainWindowModel::chooseVoice(std::string petId, std::optional<std::string> voice) {
  const std::weak_ptr<bool> alive = m_alive;
  // Shown at once, before the bridge has confirmed it. Silence is stored as "off", which cardFor()
  // matches to no voice.
  m_voices[petId] = voice.value_or("off");
  notify();
  auto confirmed = co_await m_deps.bridge.chooseVoice(petId, voice);
  if (alive.expired()) co_return;
  if (!confirmed) {
    say("设置失败，请重试");
    // The choice shown above was not accepted, so the real ones are fetched to replace it.
    co_await reloadVoices();
    co_return;
  }
  m_voices = std::move(*confirmed);
  notify();
}

// Only pets not seen before raise a notice, and the last of them wins: for a, b, c with b known,
// it is c. If only b comes, the notice stays as it was, but the shelf and the request list are
// still read again.
void MainWindowModel::petsArrived(const std::vector<services::ReadyPet>& pets) {
  if (pets.empty()) return;
  std::optional<services::ReadyPet> newest;
  for (const auto& pet : pets)
    if (m_announced.insert(pet.petId).second) newest = pet;
  rescan();
  if (newest) m_readyNotice = newest;
  notify();
  launch(loadCustoms(), "custom list");
}

void MainWindowModel::dismissReady() {
  // Seen: no computer of the account announces it again.
  if (m_readyNotice) m_deps.bridge.readySeen(m_readyNotice->petId);
  m_readyNotice.reset();
  notify();
}

QCoro::Task<> MainWindowModel::adoptReady() {
  if (!m_readyNotice) co_return;
  // Copied out, because reset() destroys the notice and adopt() needs the id afterwards.
  const auto petId = m_readyNotice->petId;
  m_deps.bridge.readySeen(petId);
  m_readyNotice.reset();
  notify();
  co_await adopt(petId);
}

// ---- Made-to-order requests ----

QCoro::Task<> MainWindowModel::loadCustoms() {
  const std::weak_ptr<bool> alive = m_alive;
  // Each call takes a new number. An answer is dropped if a later call has begun or logout() has
  // raised the number meanwhile, so an old list cannot overwrite a newer one.
  const uint64_t generation = ++m_customsGeneration;
  if (!m_account.signedIn() || m_expiring) {
    m_customs.clear();
  } else {
    try {
      auto list = co_await m_deps.customs.list();
      if (alive.expired() || generation != m_customsGeneration || !m_account.signedIn()) co_return;
      std::erase_if(
          list, [](const auto& request) { return request.status == domain::CustomStatus::draft; });
      m_customs = std::move(list);
      // A request marked delivered whose pet is not complete on this computer makes the bridge
      // refresh.
      const bool missing = std::any_of(m_customs.begin(), m_customs.end(), [&](const auto& r) {
        return r.status == domain::CustomStatus::delivered && r.petId && !isComplete(*r.petId);
      });
      if (missing) m_deps.bridge.refreshCustom();
    } catch (const std::exception& error) {
      // The list from the last successful load stays, so one failed poll does not empty the page.
      if (alive.expired() || generation != m_customsGeneration) co_return;
      log::line(log::custom(), std::string("custom list not loaded: ") + error.what());
    }
  }
  updateCustomPoll();
  notify();
}

// Can be called after any change to its conditions. A running timer is not restarted, so calls
// that come often do not put off its next tick, and it stops once no request is in production.
void MainWindowModel::updateCustomPoll() {
  const bool producing = std::any_of(m_customs.begin(), m_customs.end(), [](const auto& request) {
    return domain::inProduction(request.status);
  });
  const bool wanted = m_visible && m_tab == 1 && m_account.signedIn() && producing;
  if (wanted && !m_customPoll.isActive()) {
    m_customPoll =
        m_deps.scope.scheduleEvery(kCustomPoll, [this] { launch(loadCustoms(), "custom list"); });
  } else if (!wanted) {
    m_customPoll.cancel();
  }
}

// ---- Window ----

void MainWindowModel::setVisible(bool visible) {
  // m_visible begins as true, so a first call with true does nothing; start() has done the first
  // loading.
  if (visible == m_visible) return;
  m_visible = visible;
  updateCustomPoll();
  if (!visible) return;
  // The catalog's age counts at the moment the window shows, not after the voices came back.
  const auto last = m_lastCatalogAttempt;
  // With the last attempt at 100'000 ms, a showing at 159'999 is not yet due and one at 160'000
  // is.
  const bool catalogDue = !last || m_deps.clock.nowMs() - *last >= kCatalogAgainAfterMs;
  // The lambda takes arguments instead of captures: arguments are kept in the coroutine's frame,
  // while captures would go with the temporary lambda at its first wait.
  launch(
      [](MainWindowModel& model, std::weak_ptr<bool> alive, bool catalogDue) -> QCoro::Task<> {
        co_await model.reloadVoices();
        if (alive.expired()) co_return;
        if (catalogDue) co_await model.refreshCatalog();
      }(*this, m_alive, catalogDue),
      "showing the library");
}

QCoro::Task<> MainWindowModel::closing() {
  co_await m_deps.bridge.mainWindowClosing();
}

void MainWindowModel::quit() {
  m_deps.bridge.quit();
}

std::optional<std::string> MainWindowModel::takeMessage() {
  // Emptied as it is read, so later notifications do not show the same message again.
  return std::exchange(m_pendingMessage, std::nullopt);
}

bool MainWindowModel::takeCloseFlow() {
  return std::exchange(m_closeFlow, false);
}

// ---- Account ----

QCoro::Task<AccountReply> MainWindowModel::accountRequest(std::string method, std::string phone,
                                                          std::string code) {
  // Callers check m_accountBusy first; this only sets it. The closing notify() is also theirs, so
  // that their own result and the end of the busy state show together.
  const std::weak_ptr<bool> alive = m_alive;
  m_accountBusy = true;
  m_accountError.reset();
  m_accountNotice.reset();
  notify();
  AccountReply reply;
  auto& bridge = m_deps.bridge;
  if (method == "sendSms")
    reply = co_await bridge.sendSms(phone);
  else if (method == "login")
    reply = co_await bridge.login(phone, code);
  else if (method == "logout")
    reply = co_await bridge.logout();
  else
    reply = co_await bridge.syncNow();
  if (alive.expired()) co_return reply;
  m_accountBusy = false;
  if (reply.ok)
    m_accountError.reset();
  else
    m_accountError = reply.message;
  co_return AccountReply(reply);
}

QCoro::Task<> MainWindowModel::sendCode(std::string phone) {
  const std::weak_ptr<bool> alive = m_alive;
  phone = trimmed(phone);
  // While the countdown runs no further code is requested.
  if (m_accountBusy || m_resendIn > 0) co_return;
  if (!isPhone(phone)) {
    m_accountError = "请输入正确的手机号";
    notify();
    co_return;
  }
  const auto reply = co_await accountRequest("sendSms", phone);
  if (alive.expired()) co_return;
  if (reply.ok) m_accountNotice = "验证码已发送";
  // A refusal may carry a wait too, so the countdown does not depend on reply.ok.
  if (reply.retryAfter && *reply.retryAfter > 0) startCodeWait(static_cast<int>(*reply.retryAfter));
  notify();
}

QCoro::Task<> MainWindowModel::login(std::string phone, std::string code) {
  const std::weak_ptr<bool> alive = m_alive;
  phone = trimmed(phone);
  code = trimmed(code);
  if (m_accountBusy) co_return;
  if (!isPhone(phone) || !isCode(code)) {
    // When both are wrong, the phone number is named first.
    m_accountError = !isPhone(phone) ? "请输入正确的手机号" : "请输入6位验证码";
    notify();
    co_return;
  }
  const auto reply = co_await accountRequest("login", phone, code);
  if (alive.expired()) co_return;
  // The server dropped the code (too many guesses, or expired): a new one may be asked for now,
  // rather than after the wait that began with the old one.
  if (!reply.ok && reply.retryAfter == 0) stopCodeWait();
  if (reply.ok) {
    stopCodeWait();
    // Asks for the account now rather than waiting for a push, so the page changes together with
    // the answer.
    const auto view = co_await m_deps.bridge.getAccount();
    if (alive.expired()) co_return;
    if (view) m_account = domain::AccountView::fromJson(*view);
  }
  notify();
}

void MainWindowModel::clearAccountError() {
  m_accountError.reset();
  m_accountNotice.reset();
}

// The old countdown is cancelled first, so only one timer lowers m_resendIn. From 60 it shows 59
// after a second, and the sixtieth tick reaches 0 and stops it.
void MainWindowModel::startCodeWait(int seconds) {
  m_codeWait.cancel();
  m_resendIn = seconds;
  m_codeWait = m_deps.scope.scheduleEvery(platform::Millis(1000), [this] {
    if (--m_resendIn <= 0) stopCodeWait();
    notify();
  });
}

void MainWindowModel::stopCodeWait() {
  m_codeWait.cancel();
  m_resendIn = 0;
}

QCoro::Task<> MainWindowModel::logout() {
  const std::weak_ptr<bool> alive = m_alive;
  if (m_accountBusy) co_return;
  co_await accountRequest("logout");
  if (alive.expired()) co_return;
  // The window signs out whatever the reply was, and the error that accountRequest() may have set
  // is cleared with it.
  m_account = {};
  m_accountError.reset();
  // A list still on its way for the old account is made stale, or it could fill m_customs again.
  ++m_customsGeneration;
  m_customs.clear();
  updateCustomPoll();
  notify();
}

QCoro::Task<> MainWindowModel::syncNow() {
  const std::weak_ptr<bool> alive = m_alive;
  if (m_accountBusy) co_return;
  const auto reply = co_await accountRequest("syncNow");
  if (alive.expired()) co_return;
  // Set directly rather than through say(), so the message and the end of the busy state go out in
  // one notification.
  if (reply.ok) m_pendingMessage = "同步完成";
  notify();
}

QCoro::Task<> MainWindowModel::loginExpired() {
  const std::weak_ptr<bool> alive = m_alive;
  // Several requests may report the same expiry; only the first acts on it. While m_expiring is
  // set, loadCustoms() does not ask the server either.
  if (m_expiring || !m_account.signedIn()) co_return;
  m_expiring = true;
  m_tab = 1;
  // Set before say(), whose notification is when the main screen reads both the flag and the
  // message.
  m_closeFlow = true;
  say("登录已过期，请重新登录");
  co_await logout();
  if (alive.expired()) co_return;
  m_expiring = false;
}

}  // namespace moxie::main_window
