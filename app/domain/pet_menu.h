#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/library.h"
#include "domain/needs.h"
#include "domain/pet.h"

namespace moxie::domain {

// One entry of a popup menu: what it is called, what it shows, what picking it gives.
struct MenuItem {
  std::string id;
  std::string label;
  std::string value;
  bool ticked = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The pet menu's first level: "动作" with any actions, "声音" with any voices, then "大小", "隐藏",
// "打开宠物库" and "退出". Values "actions", "voices", "sizes", "hide", "open", "quit".
std::vector<MenuItem> petMenuTop(bool hasActions, bool hasVoices);
// The pet's actions in its order, the current one ticked, named as while `need` is open.
std::vector<MenuItem> petMenuActions(const std::vector<std::string>& actions,
                                     const std::optional<std::string>& current,
                                     std::optional<NeedKind> need = std::nullopt);
// The pet's voices in its order and "静音" (value "off"); the current voice ticked, or "静音"
// without one.
std::vector<MenuItem> petMenuVoices(const std::vector<PetVoice>& voices,
                                    const std::optional<std::string>& current);
// Large first, then medium and small; the current size ticked.
std::vector<MenuItem> petMenuSizes(PetSize current);

// Where a popup menu of `width` × `height` opens for a click at (x, y): the middle of its first
// entry (`firstCentre` below its top) under the pointer, moved as little as needed to fit the work
// area. When that leaves the pointer over its last entry (from `lastTop` down; "退出" in the pet
// menu) it opens above `avoid` (the pet's window) instead, so that the entry nearest the pointer is
// never the one that ends the app. Its top-left corner.
std::pair<double, double> menuPlace(double x, double y, double width, double height,
                                    double firstCentre, double lastTop, const Rect& workArea,
                                    const Rect& avoid);

// What the user picked in the pet menu.
struct PetMenuAction {
  std::string key;
  friend bool operator==(const PetMenuAction&, const PetMenuAction&) = default;
};
struct PetMenuVoice {
  std::optional<std::string> voice;  // none: silence
  friend bool operator==(const PetMenuVoice&, const PetMenuVoice&) = default;
};
struct PetMenuSize {
  PetSize size;
  friend bool operator==(const PetMenuSize&, const PetMenuSize&) = default;
};
struct PetMenuHide {
  friend bool operator==(const PetMenuHide&, const PetMenuHide&) = default;
};
struct PetMenuOpenLibrary {
  friend bool operator==(const PetMenuOpenLibrary&, const PetMenuOpenLibrary&) = default;
};
struct PetMenuQuit {
  friend bool operator==(const PetMenuQuit&, const PetMenuQuit&) = default;
};
using PetMenuPick = std::variant<PetMenuAction, PetMenuVoice, PetMenuSize, PetMenuHide,
                                 PetMenuOpenLibrary, PetMenuQuit>;

// The pick a first-level value gives by itself ("hide", "open", "quit"); none for the values that
// open a second level and for anything else.
std::optional<PetMenuPick> petMenuDirectPick(const std::string& value);
// The pick of a second-level value of `level` ("actions", "voices" or "sizes").
std::optional<PetMenuPick> petMenuSecondPick(const std::string& level, const std::string& value);

// One entry of the tray's menu.
struct TrayItem {
  std::string key;  // empty for the separator
  std::string label;
  bool checkbox = false;
  bool checked = false;
  bool enabled = true;
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

// "打开宠物库", the hide/show toggle with its hot key (disabled without a pet to hide or show),
// "开机启动", a separator, "退出".
std::vector<TrayItem> trayMenu(bool hidden, bool autostartOn, bool hasPet);

// A duration as hours, two-digit minutes, two-digit seconds and six decimals: 0:00:02.000000.
std::string formatDuration(std::chrono::microseconds duration);

}  // namespace moxie::domain
