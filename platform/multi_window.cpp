#include "moxie/platform/multi_window.h"

#include <QPointer>

namespace moxie::platform {
namespace {

QCoro::Task<> startWindow(MultiWindow::WindowMain main, QPointer<HostWindow> window,
                          const std::function<bool()>& shownOnStart) {
  try {
    auto running = main(*window);
    // The main has run up to its first suspension: the window's options are in place.
    if (shownOnStart() && window) window->show();
    co_await std::move(running);
  } catch (const ScopeClosed&) {
    // The window went away before its start-up finished.
  }
}

}  // namespace

MultiWindow::MultiWindow(Scheduler& scheduler, WindowMain windowMain)
    : m_scheduler(scheduler),
      m_main(std::move(windowMain)),
      m_channels(scheduler),
      m_scope(scheduler) {}

MultiWindow::~MultiWindow() {
  destroyAll();
}

WindowId MultiWindow::createWindow(const QString& argument, bool visible) {
  const WindowId id = m_nextId++;
  auto window = std::make_unique<HostWindow>(id, argument, m_scheduler);
  HostWindow& ref = *window;
  m_windows.emplace(id, std::move(window));
  if (m_created) m_created(ref);
  m_shownOnStart[id] = visible;
  m_scope.post([this, guard = QPointer<HostWindow>(&ref), id] {
    const auto shown = [this, id] {
      auto node = m_shownOnStart.extract(id);
      return !node.empty() && node.mapped();
    };
    if (guard && m_main)
      startWindow(m_main, guard, shown);
    else
      m_shownOnStart.erase(id);
  });
  return id;
}

std::vector<WindowId> MultiWindow::ids() const {
  std::vector<WindowId> result;
  for (const auto& [id, window] : m_windows) result.push_back(id);
  return result;
}

HostWindow* MultiWindow::window(WindowId id) const {
  auto it = m_windows.find(id);
  return it == m_windows.end() ? nullptr : it->second.get();
}

bool MultiWindow::show(WindowId id) {
  auto* w = window(id);
  if (!w) return false;
  if (auto pending = m_shownOnStart.find(id); pending != m_shownOnStart.end()) {
    pending->second = true;
    return true;
  }
  // Asked for by the user (tray, menu, a second start): a minimised window comes back, and one
  // that takes focus gets it.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  if (!w->testAttribute(Qt::WA_ShowWithoutActivating)) w->activateWindow();
  return true;
}

bool MultiWindow::hide(WindowId id) {
  auto* w = window(id);
  if (!w) return false;
  if (auto pending = m_shownOnStart.find(id); pending != m_shownOnStart.end())
    pending->second = false;
  w->hide();
  return true;
}

void MultiWindow::destroyWindow(WindowId id) {
  auto it = m_windows.find(id);
  if (it == m_windows.end()) return;
  it->second->hide();
  m_shownOnStart.erase(id);
  m_dying.insert(m_windows.extract(it));
  m_scope.post([this, id] {
    auto dying = m_dying.extract(id);
    dying.mapped().reset();
    emit windowDestroyed(id);
  });
}

void MultiWindow::destroyAll() {
  m_scope.close();
  // Closing a scope runs the unwinding of its coroutines, which may ask for windows to go and so
  // move them between the maps: close from a snapshot until no scope is left open.
  for (;;) {
    std::vector<QPointer<HostWindow>> open;
    for (auto* windows : {&m_dying, &m_windows})
      for (auto& [id, window] : *windows)
        if (!window->scope().isClosed()) open.emplace_back(window.get());
    if (open.empty()) break;
    for (auto& window : open)
      if (window) window->scope().close();
  }
  while (!m_windows.empty() || !m_dying.empty()) {
    auto& windows = m_windows.empty() ? m_dying : m_windows;
    windows.erase(std::prev(windows.end()));
  }
}

}  // namespace moxie::platform
