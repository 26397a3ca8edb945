/*
 * Builds the entries of the pet's popup menu and of the tray menu, turns picked values back into
 * typed picks, and works out where the popup opens. A first-level value goes to petMenuDirectPick;
 * when that gives nothing, the value can name a level whose entries come from the matching builder
 * and whose picks go to petMenuSecondPick. The value strings therefore tie builders and pick
 * functions together and must change in both. The functions keep no state.
 */
#include "domain/pet_menu.h"

#include <algorithm>
#include <cstdio>

namespace moxie::domain {

std::vector<MenuItem> petMenuTop(bool hasActions, bool hasVoices) {
  std::vector<MenuItem> items;
  const auto add = [&items](const char* value, const char* label) {
    items.push_back({std::string("pet-menu-") + value, label, value, false});
  };
  if (hasActions) add("actions", "动作");
  if (hasVoices) add("voices", "声音");
  add("sizes", "大小");
  add("hide", "隐藏");
  add("open", "打开宠物库");
  add("quit", "退出");
  return items;
}

// An empty `current` equals no key, so nothing is ticked then. Only the label depends on `need`;
// id and value stay the same.
std::vector<MenuItem> petMenuActions(const std::vector<std::string>& actions,
                                     const std::optional<std::string>& current,
                                     std::optional<NeedKind> need) {
  std::vector<MenuItem> items;
  for (const auto& key : actions)
    items.push_back({"pet-menu-action-" + key, actionLabel(key, need), key, current == key});
  return items;
}

std::vector<MenuItem> petMenuVoices(const std::vector<PetVoice>& voices,
                                    const std::optional<std::string>& current) {
  std::vector<MenuItem> items;
  for (const auto& voice : voices)
    items.push_back({"pet-menu-voice-" + voice.id, voice.name, voice.id, current == voice.id});
  items.push_back({"pet-menu-voice-off", "静音", "off", !current.has_value()});
  return items;
}

// The value is nameOf(size), which petMenuSecondPick reads back through petSizeByName, so the two
// must stay inverse.
std::vector<MenuItem> petMenuSizes(PetSize current) {
  std::vector<MenuItem> items;
  for (const PetSize size : {PetSize::large, PetSize::medium, PetSize::small}) {
    const std::string name(nameOf(size));
    items.push_back({"pet-menu-size-" + name, labelOf(size), name, size == current});
  }
  return items;
}

std::optional<PetMenuPick> petMenuDirectPick(const std::string& value) {
  if (value == "hide") return PetMenuHide{};
  if (value == "open") return PetMenuOpenLibrary{};
  if (value == "quit") return PetMenuQuit{};
  return std::nullopt;
}

// Action keys and voice ids are passed on without checking that the pet has them. An unknown size
// name falls through to the empty result, as an unknown level does.
std::optional<PetMenuPick> petMenuSecondPick(const std::string& level, const std::string& value) {
  if (level == "actions") return PetMenuAction{value};
  if (level == "voices")
    return PetMenuVoice{value == "off" ? std::nullopt : std::optional<std::string>(value)};
  if (level == "sizes") {
    if (const auto size = petSizeByName(value)) return PetMenuSize{*size};
  }
  return std::nullopt;
}

std::vector<TrayItem> trayMenu(bool hidden, bool autostartOn, bool hasPet) {
  return {
      {"open", "打开宠物库", false, false},
      {"toggle", std::string(hidden ? "显示宠物" : "隐藏宠物") + "  Ctrl+Alt+H", false, false,
       hasPet},
      {"autostart", "开机启动", true, autostartOn},
      {"", "", false, false},
      {"quit", "退出", false, false},
  };
}

// Negative durations show as zero. Example: 3,725,000,042 microseconds are 3725 seconds and 42
// microseconds, giving 1:02:05.000042.
std::string formatDuration(std::chrono::microseconds duration) {
  const int64_t total = std::max<int64_t>(0, duration.count());
  const int64_t micros = total % 1'000'000;
  const int64_t seconds = total / 1'000'000;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%06lld",
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60), static_cast<long long>(micros));
  return text;
}

std::pair<double, double> menuPlace(double x, double y, double width, double height,
                                    double firstCentre, double lastTop, const Rect& workArea,
                                    const Rect& avoid) {
  // The lower bound wins when the menu is larger than the work area, where `high` falls below
  // `low`; std::clamp does not allow such bounds.
  const auto fit = [](double at, double low, double high) {
    return std::max(low, std::min(at, high));
  };
  const double left = fit(x, workArea.left, workArea.right - width);
  double top = fit(y - firstCentre, workArea.top, workArea.bottom - height);
  // Example: y 1000, firstCentre 20, height 200, lastTop 160 and a work area from 0 to 1040. The
  // wanted top 980 is cut to 840, the last entry starts at 1000, right under the pointer, so with
  // avoid.top at 700 the menu opens at 500.
  if (y >= top + lastTop) top = fit(avoid.top - height, workArea.top, workArea.bottom - height);
  return {left, top};
}

}  // namespace moxie::domain
