#include "moxie/platform/multi_window.h"

#include <QPointer>

namespace moxie::platform {
namespace {
QCoro::Task<> startWindow(MultiWindow::WindowMain main, QPointer<HostWindow> window, bool visible) {
  auto running = main(*window);
  // The main has run up to its first suspension: the window's options are in place.
  if (visible && window) window->show();
  co_await running;
}
}  // namespace

MultiWindow::MultiWindow(Scheduler& scheduler, WindowMain windowMain)
    : m_scheduler(scheduler), m_main(std::move(windowMain)), m_channels(scheduler) {}

MultiWindow::~MultiWindow() {
  while (!m_windows.empty()) m_windows.erase(std::prev(m_windows.end()));
}

WindowId MultiWindow::createWindow(const QString& argument, bool visible) {
  const WindowId id = m_nextId++;
  auto window = std::make_unique<HostWindow>(id, argument);
  HostWindow& ref = *window;
  m_windows.emplace(id, std::move(window));
  if (m_created) m_created(ref);
  m_scheduler.post([this, guard = QPointer<HostWindow>(&ref), visible] {
    if (guard) startWindow(m_main, guard, visible);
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
  w->show();
  w->raise();
  return true;
}

bool MultiWindow::hide(WindowId id) {
  auto* w = window(id);
  if (!w) return false;
  w->hide();
  return true;
}

void MultiWindow::destroyWindow(WindowId id) {
  auto it = m_windows.find(id);
  if (it == m_windows.end()) return;
  std::shared_ptr<HostWindow> dying(std::move(it->second));
  m_windows.erase(it);
  dying->hide();
  // Deleting later lets a caller running inside the window's own code unwind first.
  m_scheduler.post([this, dying, id]() mutable {
    dying.reset();
    emit windowDestroyed(id);
  });
}

}  // namespace moxie::platform
