// Window lifetimes: nothing a window started may run after the window is gone, whatever it was
// waiting for when it went. Run under AddressSanitizer, every use of a freed service shows.
#include <QWidget>

#include <gtest/gtest.h>

#include "manual_time.h"
#include "moxie/platform/async.h"
#include "moxie/platform/multi_window.h"
#include "run.h"

namespace moxie::platform {
namespace {

using engine::EncodableValue;
using engine::MethodCall;
using testing::ManualTime;

// What happened, kept outside every window so that it can be read after they are gone.
struct Journal {
  std::vector<std::string> events;
  void add(std::string event) { events.push_back(std::move(event)); }
  bool has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// A plugin that keeps every result it is given and drops them, unanswered, when it goes.
struct HoldingPlugin : engine::Plugin {
  explicit HoldingPlugin(engine::PluginRegistrar& registrar) : registrar(registrar) {
    registrar.messenger().setMethodCallHandler(
        "hold", [this](const MethodCall&, auto result) { held.push_back(std::move(result)); });
  }
  ~HoldingPlugin() override { registrar.messenger().setMethodCallHandler("hold", {}); }
  engine::PluginRegistrar& registrar;
  std::vector<std::unique_ptr<engine::MethodResult>> held;
};

// A service of a window: its member is what a resumed coroutine would touch after it is freed.
struct Service {
  explicit Service(Journal& journal) : journal(journal) {}
  ~Service() { journal.add("service destroyed"); }
  Journal& journal;
  std::string name = "service";
  void touch(const std::string& what) { journal.add(name + " " + what); }
};

// Unwinding a coroutine frame leaves a trace.
struct Unwinds {
  Journal& journal;
  std::string what;
  ~Unwinds() { journal.add(what + " unwound"); }
};

using Scenario = std::function<QCoro::Task<>(HostWindow&, Service&, Journal&)>;

struct App {
  ManualTime time;
  Journal journal;
  std::map<QString, Scenario> scenarios;
  std::unique_ptr<MultiWindow> windows = std::make_unique<MultiWindow>(time);

  App() {
    windows->setWindowCreatedCallback([](HostWindow& window) {
      window.engine().registrar().addPlugin(
          std::make_unique<HoldingPlugin>(window.engine().registrar()));
    });
    windows->setWindowMain([this](HostWindow& window) -> QCoro::Task<> {
      auto& service = window.keep(std::make_unique<Service>(journal));
      co_await scenarios.at(window.argument())(window, service, journal);
    });
  }
  WindowId start(const QString& role, Scenario scenario) {
    scenarios[role] = std::move(scenario);
    const WindowId id = windows->createWindow(role, false);
    time.runPending();
    return id;
  }
  void destroy(WindowId id) {
    windows->destroyWindow(id);
    time.runPending();
  }
  void quit() { windows.reset(); }
};

QCoro::Task<> awaitPlugin(HostWindow& window, Service& service, Journal& journal) {
  Unwinds guard{journal, "plugin wait"};
  auto reply = co_await invokePlugin(window, "hold", MethodCall{"m", std::nullopt});
  service.touch("got a plugin reply");
}

QCoro::Task<> sleepLong(HostWindow& window, Service& service, Journal& journal) {
  Unwinds guard{journal, "sleep"};
  co_await sleepFor(window.scope(), Millis(60'000));
  service.touch("woke up");
}

// The windows' two ends of one channel, kept by the windows as a service would keep them.
struct Channels {
  std::unique_ptr<WindowChannel> end;
};

Scenario callThroughChannel(MultiWindow& windows) {
  return [&windows](HostWindow& window, Service& service, Journal& journal) -> QCoro::Task<> {
    Unwinds guard{journal, "call"};
    auto& channel = window.keep(std::make_unique<Channels>(
        Channels{windows.channels().open("moxie/pet", window.id(), window.scope())}));
    auto call = channel.end->invoke("adopt", std::nullopt);
    co_await withTimeout(Millis(600'000), call.reply, "adopt timed out", call.cancel);
    service.touch("got a channel reply");
  };
}

Scenario answerSlowly(MultiWindow& windows) {
  return [&windows](HostWindow& window, Service& service, Journal& journal) -> QCoro::Task<> {
    auto& channel = window.keep(std::make_unique<Channels>(
        Channels{windows.channels().open("moxie/pet", window.id(), window.scope())}));
    channel.end->setHandler(
        [&window, &service, &journal](
            const std::string&,
            const std::optional<EncodableValue>&) -> QCoro::Task<EncodableValue> {
          Unwinds guard{journal, "handler"};
          co_await sleepFor(window.scope(), Millis(60'000));
          service.touch("answered");
          co_return EncodableValue(true);
        });
    co_return;
  };
}

TEST(WindowLifetime, DestroyedWhileAServiceAwaitsAPluginReply) {
  App app;
  const auto id = app.start("pet", awaitPlugin);
  app.destroy(id);
  EXPECT_TRUE(app.journal.has("plugin wait unwound"));
  EXPECT_FALSE(app.journal.has("service got a plugin reply"));
  // The coroutine unwound while its service still existed.
  EXPECT_EQ(app.journal.events.front(), "plugin wait unwound");
  app.time.advance(Millis(1000));
}

// The library, opened by the pet window, was shown before its main had given it its size, title
// and place, so it came up where the window manager chose.
TEST(WindowLifetime, AWindowIsShownOrHiddenAsAskedOnlyOnceItsMainHasStarted) {
  App app;
  struct Case {
    bool visible;
    std::optional<bool> asked;  // shown or hidden before its main ran
    bool shown;
  };
  for (const Case& c : {Case{false, true, true}, Case{true, false, false},
                        Case{true, std::nullopt, true}, Case{false, std::nullopt, false}}) {
    SCOPED_TRACE(std::to_string(c.visible) + " " + std::to_string(c.asked.value_or(-1)));
    app.journal.events.clear();
    app.scenarios["w"] = [](HostWindow& window, Service&, Journal& journal) -> QCoro::Task<> {
      journal.add(window.isVisible() ? "visible at start" : "hidden at start");
      co_await sleepFor(window.scope(), Millis(60'000));
    };
    const WindowId id = app.windows->createWindow("w", c.visible);
    if (c.asked) *c.asked ? app.windows->show(id) : app.windows->hide(id);
    app.time.runPending();
    EXPECT_TRUE(app.journal.has("hidden at start"));
    EXPECT_EQ(app.windows->window(id)->isVisible(), c.shown);
    app.destroy(id);
  }
}

TEST(WindowLifetime, DestroyedWhileACoroutineSleeps) {
  App app;
  const auto id = app.start("pet", sleepLong);
  app.destroy(id);
  app.time.advance(Millis(120'000));
  EXPECT_EQ(app.journal.events, (std::vector<std::string>{"sleep unwound", "service destroyed"}));
  EXPECT_EQ(app.time.pendingCount(), 0u);
}

TEST(WindowLifetime, DestroyedWhileAChannelCallIsInFlight) {
  for (const bool callerGoes : {true, false}) {
    App app;
    const auto answering = app.start("library", answerSlowly(*app.windows));
    const auto calling = app.start("pet", callThroughChannel(*app.windows));
    app.time.runPending();
    app.destroy(callerGoes ? calling : answering);
    app.time.advance(Millis(120'000));
    EXPECT_FALSE(app.journal.has("service got a channel reply")) << callerGoes;
    EXPECT_TRUE(app.journal.has("call unwound")) << callerGoes;
    // The answering window finishes its own work in its own scope while it lives; when it goes
    // first, its handler unwinds and the caller, which lives on, hears that it went away.
    EXPECT_EQ(app.journal.has("service answered"), callerGoes);
  }
}

TEST(WindowLifetime, QuittingWithEverythingPending) {
  App app;
  app.start("library", answerSlowly(*app.windows));
  app.start("pet", callThroughChannel(*app.windows));
  app.start("hud", sleepLong);
  app.start("main", awaitPlugin);
  app.time.runPending();
  app.quit();
  app.time.advance(Millis(120'000));
  for (const char* touched : {"service answered", "service got a channel reply", "service woke up",
                              "service got a plugin reply"})
    EXPECT_FALSE(app.journal.has(touched)) << touched;
  // Every coroutine unwound before the first service was destroyed.
  const auto firstGone = std::find(app.journal.events.begin(), app.journal.events.end(),
                                   std::string("service destroyed"));
  EXPECT_EQ(std::count_if(app.journal.events.begin(), firstGone,
                          [](const std::string& e) { return e.ends_with("unwound"); }),
            4);
}

// Unwinding code that asks for its own window to go, as a quit path does, once made the quit walk
// a map node it had just moved.
TEST(WindowLifetime, QuittingWhileUnwindingWindowsAskToGo) {
  App app;
  auto* windows = app.windows.get();
  const auto leaves = [windows](HostWindow& window, Service&, Journal& journal) -> QCoro::Task<> {
    struct Leave {
      MultiWindow* windows;
      WindowId id;
      Journal& journal;
      ~Leave() {
        journal.add("leaving " + std::to_string(id));
        windows->destroyWindow(id);
        windows->destroyWindow(id == 0 ? 1 : 0);  // and the other one too
      }
    } leave{windows, window.id(), journal};
    co_await sleepFor(window.scope(), Millis(60'000));
  };
  app.start("a", leaves);
  app.start("b", leaves);
  app.quit();
  EXPECT_TRUE(app.journal.has("leaving 0"));
  EXPECT_TRUE(app.journal.has("leaving 1"));
  // Both unwound before either service went.
  EXPECT_EQ(app.journal.events.size(), 4u);
  EXPECT_EQ(app.journal.events[2], "service destroyed");
}

// A view that unregisters its texture and reads its service when it goes, as the pet's view will.
class TextureView : public QWidget {
 public:
  TextureView(HostWindow& window, Service& service)
      : QWidget(&window), m_window(window), m_service(service) {
    m_texture = window.engine().textures().registerTexture([](size_t, size_t) { return nullptr; });
  }
  ~TextureView() override {
    m_window.engine().textures().unregisterTexture(m_texture, {});
    m_service.touch("view gone");
  }

 private:
  HostWindow& m_window;
  Service& m_service;
  int64_t m_texture;
};

TEST(WindowLifetime, ChildWidgetsGoBeforeTheServicesAndTheEngine) {
  App app;
  const auto id =
      app.start("pet", [](HostWindow& window, Service& service, Journal&) -> QCoro::Task<> {
        new TextureView(window, service);
        co_return;
      });
  app.destroy(id);
  EXPECT_EQ(app.journal.events,
            (std::vector<std::string>{"service view gone", "service destroyed"}));
}

// g++ 12 destroys the temporary MethodCall of this exact form twice; it must stay safe.
TEST(WindowLifetime, BracedTemporariesInACoAwaitOperandAreDestroyedOnce) {
  App app;
  const auto id = app.start("pet", [](HostWindow& window, Service&, Journal&) -> QCoro::Task<> {
    window.engine().messenger().setMethodCallHandler(
        "c", [](const MethodCall& call, auto result) { result->success(call.method); });
    auto reply = co_await invokePlugin(window, "c", {"m", std::nullopt});
    auto again = co_await invokePlugin(window, "c", engine::MethodCall{"n", EncodableValue()});
    window.setProperty("replies", QString::fromStdString(reply.value.as<std::string>() +
                                                         again.value.as<std::string>()));
  });
  ASSERT_NE(app.windows->window(id), nullptr);
  app.time.runPending();
  EXPECT_EQ(app.windows->window(id)->property("replies").toString(), "mn");
}

}  // namespace
}  // namespace moxie::platform
