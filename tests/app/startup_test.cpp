#include <map>

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include "main/app_main.h"
#include "manual_time.h"
#include "run.h"
#include "services/app_data.h"
#include "temp_folder.h"

namespace moxie::app {
namespace {

using platform::HostWindow;
using platform::MultiWindow;
using testing::ManualTime;
using testing::TempFolder;

TEST(RoleDispatch, OnlyTheTwoNamedArgumentsChooseOtherRoles) {
  EXPECT_EQ(roleForArgument("main_window"), WindowRole::main);
  EXPECT_EQ(roleForArgument("hud_window"), WindowRole::hud);
  for (const char* other : {"", "pet_window", "MAIN_WINDOW", "main_window ", "hud"})
    EXPECT_EQ(roleForArgument(other), WindowRole::pet) << other;
}

// An environment with just these variables.
services::EnvironmentLookup environmentWith(std::map<std::string, std::string> variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

struct App {
  App(const std::filesystem::path& executableFolder, const std::filesystem::path& appData)
      : environment{windows, time, executableFolder,
                    environmentWith({{"APPDATA", appData.string()}})} {
    windows.setWindowMain([this](HostWindow& window) { return appMain(window, environment); });
  }
  ManualTime time;
  MultiWindow windows{time};
  AppEnvironment environment;

  HostWindow* byArgument(const QString& argument) {
    for (auto id : windows.ids())
      if (windows.window(id)->argument() == argument) return windows.window(id);
    return nullptr;
  }
};

TEST(StartUp, FirstRunWithoutAPetOpensTheLibraryAndKeepsThePetHidden) {
  TempFolder data;
  TempFolder exe;
  testing::writeText(exe / "first-run", "");

  App app(exe.path(), data.path());
  app.windows.createWindow(QString(), false);
  app.time.runPending();

  ASSERT_EQ(app.windows.ids().size(), 3u);
  auto* pet = app.byArgument("");
  auto* hud = app.byArgument("hud_window");
  auto* library = app.byArgument("main_window");
  ASSERT_TRUE(pet && hud && library);
  EXPECT_EQ(pet->windowTitle(), "moxie pet");
  EXPECT_EQ(pet->size(), QSize(360, 360));
  EXPECT_TRUE(pet->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(pet->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(pet->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(pet->isVisible());
  EXPECT_EQ(hud->windowTitle(), "moxie hud");
  EXPECT_EQ(hud->size(), QSize(440, 250));
  EXPECT_FALSE(hud->isVisible());
  EXPECT_EQ(library->windowTitle(), QString::fromUtf8("萌栖"));
  // As large as it asks where the screen has room, else shrunk so that its frame fits the work
  // area (the offscreen screen is 800 pixels wide).
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QSize frame = library->frameGeometry().size() - library->size();
  EXPECT_TRUE(area.contains(library->frameGeometry())) << "the whole frame on the screen";
  EXPECT_EQ(library->size(), QSize(1200, 760).boundedTo(area.size() - frame));
  EXPECT_EQ(library->minimumSize(), QSize(960, 640).boundedTo(library->size()));
  EXPECT_TRUE(library->isVisible());
  EXPECT_FALSE(std::filesystem::exists(exe / "first-run"));

  // Closing the library of an app without a pet ends the app: the pet window is destroyed.
  library->close();
  EXPECT_TRUE(library->isVisible());  // not before the pet window has heard of it
  app.time.advance(platform::Millis(100));
  EXPECT_FALSE(library->isVisible());
  EXPECT_EQ(app.byArgument(""), nullptr);
}

TEST(StartUp, ClosingThePetWindowQuitsInOrder) {
  TempFolder data;
  TempFolder exe;
  App app(exe.path(), data.path());
  app.windows.createWindow(QString(), false);
  app.time.runPending();
  auto* pet = app.byArgument("");
  ASSERT_NE(pet, nullptr);
  // Intercepted: the quit hides the window at once and destroys it once its steps are done.
  pet->show();
  pet->close();
  EXPECT_EQ(app.byArgument(""), pet);
  EXPECT_FALSE(pet->isVisible());
  app.time.advance(platform::Millis(2100));
  EXPECT_EQ(app.byArgument(""), nullptr);
}

TEST(StartUp, ThePetWindowTakesTheStoredSize) {
  TempFolder data;
  TempFolder exe;
  testing::writeText(data / "com.moxie" / "moxie" / "pet_size.json", R"({"size":"small"})");

  App app(exe.path(), data.path());
  app.windows.createWindow(QString(), false);
  app.time.runPending();
  ASSERT_NE(app.byArgument(""), nullptr);
  EXPECT_EQ(app.byArgument("")->size(), QSize(200, 200));
  // No pet can be shown, so the library opens even without the first-run mark.
  ASSERT_NE(app.byArgument("main_window"), nullptr);
  EXPECT_TRUE(app.byArgument("main_window")->isVisible());
}

// A complete pet on disk: its definition, a clip per action and its cover.
void writeCompletePet(const std::filesystem::path& folder, const std::string& id) {
  testing::writeText(folder / "pet.json",
                     R"({"schema": 1, "id": ")" + id +
                         R"(", "name": "x", "species": "cat", "origin": "builtin",)"
                         R"( "cover": "cover.png", "actions": ["stand"]})");
  testing::writeText(folder / "stand.mp4", "");
  testing::writeText(folder / "cover.png", "");
}

// Start-up once decided there was never a current pet, so the library opened on every start.
TEST(StartUp, TheLibraryStaysClosedWhenTheStoredPetCanBeShown) {
  for (const bool complete : {true, false}) {
    TempFolder data;
    TempFolder exe;
    const auto pets = exe / "data" / "app" / "assets" / "pets";
    writeCompletePet(pets / "cat", "cat");
    if (!complete) std::filesystem::remove(pets / "cat" / "stand.mp4");
    testing::writeText(data / "com.moxie" / "moxie" / "settings.json",
                       R"({"schema":1,"currentPetId":"cat","adoptedPetIds":["cat"]})");

    App app(exe.path(), data.path());
    app.windows.createWindow(QString(), false);
    app.time.runPending();
    EXPECT_EQ(app.byArgument("main_window") != nullptr, !complete) << complete;
    EXPECT_NE(app.byArgument("hud_window"), nullptr);
  }
}

TEST(StartUp, ThePetWindowDoesNotStartWithoutADataFolder) {
  TempFolder exe;
  ManualTime time;
  MultiWindow windows(time, [](HostWindow&) -> QCoro::Task<> { co_return; });
  AppEnvironment env{windows, time, exe.path(), environmentWith({})};
  HostWindow window(0, QString(), time);
  auto started = testing::start(window.scope(), appMain(window, env));
  time.runPending();
  ASSERT_TRUE(started.isSettled());
  try {
    started.result();
    ADD_FAILURE() << "started";
  } catch (const services::StateError& error) {
    EXPECT_STREQ(error.what(), "APPDATA is not set");
  }
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(windows.ids().empty());  // no HUD, no library
}

}  // namespace
}  // namespace moxie::app
