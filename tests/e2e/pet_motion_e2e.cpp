// The pet on a real desktop, driven with xdotool: a click on a transparent pixel of the pet window
// reaches the window below it, a click on the pet's body does not; the pointer visiting the body
// gives one enter and one exit; a press-drag-release keeps the grabbed point under the pointer
// (also with the mouse buttons swapped); a walk slides the window along the work area of its
// display at about 90 px/s, at one height, turning at the edges, with mirrored following the turns.
//
//   pet_motion_e2e BUILTIN_PETS WORK_DIR
//
// Exits 0 when all holds, 1 otherwise, 77 without a display.
#include <xcb/xcb.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include "moxie/platform/async.h"
#include "pet_parts.h"

namespace {

namespace fs = std::filesystem;
using namespace moxie;
using platform::HostWindow;
using platform::Millis;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

void expect(bool holds, const std::string& what) {
  if (!holds) fail(what);
}

std::string str(QPointF point) {
  return "(" + std::to_string(int(std::lround(point.x()))) + ", " +
         std::to_string(int(std::lround(point.y()))) + ")";
}

// Counts the primary-button presses that reach one top-level window.
class PressCounter final : public QObject {
 public:
  explicit PressCounter(QWindow* window) { window->installEventFilter(this); }
  int presses = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) ++presses;
    return false;
  }
};

// A plain window of the test's own, below the pet.
class BelowWindow final : public QWidget {
 public:
  BelowWindow() {
    setWindowTitle(QStringLiteral("below the pet"));
    setStyleSheet(QStringLiteral("background: #6a8caf"));
  }
};

platform::Future<int> xdotool(const platform::Scope& scope, QStringList arguments) {
  platform::Promise<int> done(scope);
  auto* process = new QProcess;
  QObject::connect(process, &QProcess::finished, [process, done](int code) {
    done.resolve(code);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred,
                   [process, done](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     done.resolve(-1);
                     process->deleteLater();
                   });
  process->start(QStringLiteral("xdotool"), arguments);
  return done.future();
}

struct Desk {
  HostWindow& window;
  e2e::PetParts& parts;
  platform::Scope& scope;
  PressCounter petPresses;
  PressCounter belowPresses;
  QWidget& belowWindow;

  QCoro::Task<> run(QStringList arguments) {
    if (co_await xdotool(scope, arguments) != 0)
      fail("xdotool " + arguments.join(' ').toStdString() + " failed");
  }
  // Moves the pointer and lets a few click-through polls pass.
  QCoro::Task<> pointTo(QPointF at, Millis settle = Millis(60)) {
    co_await run(
        {"mousemove", QString::number(std::lround(at.x())), QString::number(std::lround(at.y()))});
    co_await platform::sleepFor(scope, settle);
  }
  QCoro::Task<> pause(Millis duration) { co_await platform::sleepFor(scope, duration); }
  // Waits until `holds` or `limit` has passed; whether it holds. A loaded machine may take its
  // time, so checks wait for their condition instead of a fixed pause.
  QCoro::Task<bool> waitFor(std::function<bool()> holds, Millis limit = Millis(3000)) {
    for (Millis waited{0}; !holds(); waited += Millis(20)) {
      if (waited >= limit) co_return false;
      co_await pause(Millis(20));
    }
    co_return true;
  }

  // A point deep inside the pet's body (its opaque neighbours all around), in window pixels.
  QCoro::Task<QPointF> bodyPoint() {
    const auto clip = parts.player.current().value();
    if (!clip) fail("no clip on screen");
    constexpr int n = 20;
    bool opaque[n + 1][n + 1] = {};
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j)
        opaque[i][j] = co_await clip->opaqueAt(i / double(n), j / double(n));
    QPointF best;
    double bestScore = -1;
    for (int i = 2; i <= n - 2; ++i)
      for (int j = 2; j <= n - 2; ++j) {
        int around = 0;
        for (int di = -2; di <= 2; ++di)
          for (int dj = -2; dj <= 2; ++dj) around += opaque[i + di][j + dj];
        if (around > bestScore) {
          bestScore = around;
          best = QPointF(i / double(n), j / double(n));
        }
      }
    if (bestScore < 25) fail("the pet has no solid body");
    co_return QPointF(best.x() * window.width(), best.y() * window.height());
  }

  // Presses `button` on `from`, drags in steps to `to` and releases; the window's corner should
  // then be where it keeps the point grabbed when the drag began under the pointer.
  QCoro::Task<> drag(QPointF from, QPointF to, int button, const std::string& what) {
    const QString b = QString::number(button);
    co_await pointTo(from);
    if (!co_await waitFor([&] { return !parts.clickThrough.isClickThrough(); }))
      fail(what + ": the pet does not catch the pointer");
    const int started = parts.dragsStarted;
    co_await run({"mousedown", b});
    co_await pause(Millis(60));
    // Past the press slop: the drag begins here, with this grab.
    const QPointF begin = from + QPointF(6, 0);
    co_await pointTo(begin);
    if (!co_await waitFor([&] { return parts.dragsStarted == started + 1; })) {
      co_await run({"mouseup", b});
      fail(what + ": the press did not start a drag");
    }
    const QPointF grab = begin - QPointF(window.geometry().topLeft());
    for (int step = 1; step <= 10; ++step)
      co_await pointTo(begin + (to - begin) * step / 10.0, Millis(40));
    co_await run({"mouseup", b});
    const QPointF expected = to - grab;
    co_await waitFor([&] {
      return parts.dragsEnded == parts.dragsStarted &&
             QPointF(window.geometry().topLeft()) == expected;
    });
    const QPointF corner = QPointF(window.geometry().topLeft());
    expect(!parts.dragger.isDragging(), what + ": the drag did not end on release");
    expect(parts.dragsEnded == parts.dragsStarted, what + ": the drag sequence did not finish");
    expect(std::abs(corner.x() - expected.x()) <= 1 && std::abs(corner.y() - expected.y()) <= 1,
           what + ": corner at " + str(corner) + ", the grab point puts it at " + str(expected));
    std::printf("%s: pointer %s -> %s, corner at %s keeps the grabbed point %s under it\n",
                what.c_str(), str(from).c_str(), str(to).c_str(), str(corner).c_str(),
                str(grab).c_str());
  }

  struct Sample {
    int64_t ms;
    QPoint at;
    bool mirrored;
  };

  // Walks for `duration` and samples the window every 100 ms.
  QCoro::Task<std::vector<Sample>> walk(Millis duration) {
    std::vector<Sample> samples;
    const auto clock = platform::makeSystemClock();
    const int64_t begin = clock->nowMs();
    const auto walked = parts.walker.walk(duration);
    while (!walked.isSettled()) {
      samples.push_back(
          {clock->nowMs() - begin, window.geometry().topLeft(), parts.walker.mirrored().value()});
      co_await pause(Millis(100));
    }
    expect(walked.result(), "the walk did not run its full time");
    co_await pause(Millis(200));
    samples.push_back({clock->nowMs() - begin, window.geometry().topLeft(), false});
    co_return samples;
  }
};

// The part of the walk up to the first turn: its speed in px/s.
double speedOf(const std::vector<Desk::Sample>& samples) {
  size_t turn = 1;
  const int direction = samples.size() > 1 && samples[1].at.x() < samples[0].at.x() ? -1 : 1;
  while (turn + 1 < samples.size() &&
         (samples[turn + 1].at.x() - samples[turn].at.x()) * direction >= 0)
    ++turn;
  // Skip the first sample: the timer's first tick comes 33 ms after the start.
  if (turn < 3) return 0;
  return std::abs(samples[turn].at.x() - samples[1].at.x()) /
         ((samples[turn].ms - samples[1].ms) / 1000.0);
}

xcb_connection_t* x11() {
  auto* native = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return native ? native->connection() : nullptr;
}

// The child of the root window that holds `window`: its window manager's frame, or itself.
xcb_window_t topLevelOf(xcb_window_t window) {
  xcb_connection_t* connection = x11();
  while (connection) {
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    if (!tree) break;
    const xcb_window_t parent = tree->parent, root = tree->root;
    std::free(tree);
    if (parent == root || parent == XCB_NONE) break;
    window = parent;
  }
  return window;
}

// The child of the root window under the pointer, as the X server routes clicks (input shapes
// included).
xcb_window_t topLevelUnderPointer() {
  xcb_connection_t* connection = x11();
  if (!connection) return XCB_NONE;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  auto* reply =
      xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr);
  const xcb_window_t child = reply ? reply->child : XCB_NONE;
  std::free(reply);
  return child;
}

// Swaps the primary and secondary buttons of the pointer for as long as it lives. The mapping is
// the whole desktop's: `reset` puts back the plain one, which a run killed mid-swap left swapped.
class SwappedButtons {
 public:
  static void reset() { SwappedButtons plain(false); }
  SwappedButtons() : SwappedButtons(true) {}
  ~SwappedButtons() { set(m_original); }

 private:
  explicit SwappedButtons(bool swap) {
    m_connection = x11();
    if (!m_connection) fail("no X11 connection");
    auto* reply =
        xcb_get_pointer_mapping_reply(m_connection, xcb_get_pointer_mapping(m_connection), nullptr);
    if (!reply) fail("no pointer mapping");
    const uint8_t* map = xcb_get_pointer_mapping_map(reply);
    m_original.assign(map, map + xcb_get_pointer_mapping_map_length(reply));
    std::free(reply);
    if (m_original.size() < 3) fail("a pointer with fewer than three buttons");
    if (!swap) {
      for (size_t i = 0; i < m_original.size(); ++i) m_original[i] = uint8_t(i + 1);
      return;  // the destructor sets it
    }
    auto swapped = m_original;
    std::swap(swapped[0], swapped[2]);
    set(swapped);
  }

  void set(const std::vector<uint8_t>& map) {
    // The server refuses a new mapping while a button it changes is down; try a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto* reply = xcb_set_pointer_mapping_reply(
          m_connection, xcb_set_pointer_mapping(m_connection, uint8_t(map.size()), map.data()),
          nullptr);
      const bool done = reply && reply->status == XCB_MAPPING_STATUS_SUCCESS;
      std::free(reply);
      if (done) return;
      QThread::msleep(50);
    }
  }

  xcb_connection_t* m_connection;
  std::vector<uint8_t> m_original;
};

// The pointer as the window reads it is at most one reading old, and fresh after a pause.
QCoro::Task<> pointerReadings(Desk& desk) {
  const auto probe = desk.parts.natives->find(QStringLiteral("moxie pet"));
  expect(probe != nullptr, "the pet window cannot be found by its title");
  const QPointF corner = desk.window.geometry().topLeft();
  const auto read = [&] {
    const auto cursor = probe->cursor();
    expect(cursor.has_value(), "the pointer cannot be read");
    return cursor->offset;
  };
  const QPointF first(10, 12), second(30, 40), third(50, 22);
  co_await desk.pointTo(corner + first);
  const QPointF start = read();
  expect(start == first, "the first reading is " + str(start) + ", not " + str(first));
  co_await desk.pointTo(corner + second, Millis(300));
  const QPointF afterPause = read();
  expect(afterPause == second,
         "after a pause the pointer reads " + str(afterPause) + ", not " + str(second));
  co_await desk.pointTo(corner + third, Millis(0));
  read();
  co_await desk.pause(Millis(50));
  const QPointF next = read();
  expect(next == third, "one reading on, the pointer reads " + str(next) + ", not " + str(third));
  // The corner is transparent: the readings above are not the pet's enters counted later.
  expect(desk.parts.enters == 0, "the pointer entered the pet in its transparent corner");
  std::printf("pointer readings: fresh after a pause, at most one reading old\n");
}

QCoro::Task<> oneDisplay(Desk& desk) {
  auto& window = desk.window;
  auto& parts = desk.parts;
  const QPoint corner = window.geometry().topLeft();

  // A transparent corner lets the click through to the window below.
  co_await desk.pointTo(QPointF(corner) + QPointF(6, 6));
  expect(co_await desk.waitFor([&] { return parts.clickThrough.isClickThrough(); }),
         "the transparent corner is not click-through");
  // The window manager copies the new input shape to the pet's frame a moment later; until then
  // a click reaches the frame and nothing else.
  const xcb_window_t belowFrame = topLevelOf(xcb_window_t(desk.belowWindow.winId()));
  expect(co_await desk.waitFor([&] { return topLevelUnderPointer() == belowFrame; }),
         "the pointer over the transparent corner is over " +
             std::to_string(topLevelUnderPointer()) + ", not the window below (" +
             std::to_string(belowFrame) + "); the pet's is " +
             std::to_string(topLevelOf(xcb_window_t(window.winId()))) + " in " +
             std::to_string(window.winId()));
  co_await desk.run({"click", "1"});
  co_await desk.waitFor([&] { return desk.belowPresses.presses + desk.petPresses.presses > 0; });
  expect(desk.belowPresses.presses == 1 && desk.petPresses.presses == 0,
         "a click on the transparent corner reached " +
             std::string(desk.petPresses.presses ? "the pet" : "nothing"));
  std::printf("transparent corner: the click reached the window below\n");

  // The body catches the click; one enter, also when the pointer moves within it.
  const QPointF body = QPointF(corner) + co_await desk.bodyPoint();
  co_await desk.pointTo(body);
  expect(co_await desk.waitFor([&] { return parts.enters > 0; }), "no enter over the body");
  co_await desk.pointTo(body + QPointF(8, 5));
  co_await desk.pause(Millis(300));  // a few polls within the body, which must add nothing
  expect(!parts.clickThrough.isClickThrough(), "the body is click-through");
  co_await desk.run({"click", "1"});
  co_await desk.waitFor([&] { return desk.petPresses.presses > 0; });
  expect(desk.petPresses.presses == 1 && desk.belowPresses.presses == 1,
         "a click on the body did not stay with the pet");
  expect(parts.enters == 1 && parts.exits == 0, "over the body: " + std::to_string(parts.enters) +
                                                    " enters, " + std::to_string(parts.exits) +
                                                    " exits");
  co_await desk.pointTo(QPointF(corner) - QPointF(40, 40));
  co_await desk.waitFor([&] { return parts.exits > 0; });
  co_await desk.pause(Millis(200));
  expect(parts.enters == 1 && parts.exits == 1, "after leaving: " + std::to_string(parts.enters) +
                                                    " enters, " + std::to_string(parts.exits) +
                                                    " exits");
  std::printf("body: the click stayed with the pet; 1 enter, 1 exit\n");

  co_await desk.drag(body, body + QPointF(-420, -260), 1, "drag");
  {
    SwappedButtons swapped;
    const QPointF grabbed = QPointF(window.geometry().topLeft()) + (body - QPointF(corner));
    co_await desk.drag(grabbed, grabbed + QPointF(300, 150), 3, "drag with swapped buttons");
  }

  // A walk from the middle of the work area: right to the edge, then back, above the panel.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen->availableGeometry();
  const int left = area.x() + (area.width() - window.width()) / 2;
  const int top = area.bottom() + 1 - window.height();
  parts.mover.setBounds(QRectF(left, top, window.width(), window.height()));
  expect(co_await desk.waitFor([&] { return window.geometry().topLeft() == QPoint(left, top); }),
         "the window was not placed");
  const int maxX = area.right() + 1 - window.width();
  const auto samples = co_await desk.walk(Millis(10'000));
  const auto highest = std::max_element(samples.begin(), samples.end(),
                                        [](auto& a, auto& b) { return a.at.x() < b.at.x(); });
  bool turned = false, mirroredAfterTurn = true, mirroredBefore = false;
  for (const auto& sample : samples) {
    expect(sample.at.y() == top, "the window left its height: " + str(sample.at));
    if (&sample == &samples.back()) break;
    if (sample.at.x() >= maxX - 10) turned = true;
    if (!turned) mirroredBefore = mirroredBefore || sample.mirrored;
    if (turned && sample.at.x() < maxX - 10)
      mirroredAfterTurn = mirroredAfterTurn && sample.mirrored;
  }
  const double speed = speedOf(samples);
  // Sampled every 100 ms, 9 px apart: the turn itself may fall between two samples.
  expect(highest->at.x() >= maxX - 10 && highest->at.x() <= maxX,
         "the walk from " + std::to_string(left) + " reached " + std::to_string(highest->at.x()) +
             ", not the right edge " + std::to_string(maxX) + " (" + std::to_string(speed) +
             " px/s, " + std::to_string(samples.size()) + " samples)");
  expect(samples.back().at.x() < highest->at.x() - 50, "the walk did not turn at the edge");
  expect(!mirroredBefore && mirroredAfterTurn, "mirrored did not follow the turn");
  // Measured against the wall clock: a stalled event loop loses walking time (each step is capped
  // at 100 ms), so a loaded machine measures somewhat less.
  expect(speed > 70 && speed < 105, "walking at " + std::to_string(speed) + " px/s");
  expect(top + window.height() <= screen->geometry().bottom() + 1 - 28,
         "the pet walks over the panel");
  std::printf(
      "walk: %.0f px/s from x %d to the edge %d and back to %d, at y %d; the work area ends at %d "
      "above the panel, the screen at %d; mirrored after the turn\n",
      speed, left, highest->at.x(), samples.back().at.x(), top, area.bottom() + 1,
      screen->geometry().bottom() + 1);
}

QCoro::Task<> motion(HostWindow& window, fs::path pets, fs::path work) {
  auto& parts = window.keep(std::make_unique<e2e::PetParts>(window, pets, work));
  auto& below = window.keep(std::make_unique<BelowWindow>());
  SwappedButtons::reset();

  // The work area leaves the tray panel out once the window manager has seen the panel.
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (int i = 0; i < 50 && primary->availableGeometry() == primary->geometry(); ++i)
    co_await platform::sleepFor(window.scope(), Millis(100));
  const QRect area = primary->availableGeometry();
  const QRect bounds(area.x() + 600, area.bottom() + 1 - 360, 360, 360);
  below.setGeometry(bounds.adjusted(-100, -100, 100, 0));
  below.show();
  window.setGeometry(bounds);
  parts.showScreen();
  window.show();
  co_await parts.controller.boot();
  if (parts.controller.currentAction() != "stand") fail("boot did not show the pet standing");
  co_await parts.screen->nextFrameDrawn();
  co_await platform::sleepFor(window.scope(), Millis(300));
  Desk desk{window,
            parts,
            window.scope(),
            PressCounter(window.windowHandle()),
            PressCounter(below.windowHandle()),
            below};
  // On a desktop just started (and a loaded machine) the window below may take its time to be
  // placed and mapped; clicks before that reach nothing.
  const QRect belowWanted = bounds.adjusted(-100, -100, 100, 0);
  for (int attempt = 0; attempt < 3 && below.geometry() != belowWanted; ++attempt) {
    below.setGeometry(belowWanted);
    co_await desk.waitFor([&] { return below.geometry() == belowWanted; }, Millis(1000));
  }
  expect(co_await desk.waitFor([&] {
    return below.windowHandle()->isExposed() && window.windowHandle()->isExposed();
  }),
         "the windows are not on screen");
  expect(below.geometry() == belowWanted, "the window below the pet is not in place");
  co_await desk.pause(Millis(300));
  co_await pointerReadings(desk);
  co_await oneDisplay(desk);
  co_await parts.player.dispose();
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  return e2e::runHarness(argc, argv, "pet_motion_e2e", std::chrono::milliseconds(110'000), motion);
}
