#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "moxie/platform/host_window.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "moxie/platform/window_channels.h"

namespace moxie::platform {

// The multi-window facility: top-level windows, each with its own scope, engine and role
// argument, and the named channels between them. The channel hub outlives every window; when the
// facility goes, every window's scope closes before the first window is destroyed. GUI thread
// only.
class MultiWindow final : public QObject {
  Q_OBJECT
 public:
  using WindowCreated = std::function<void(HostWindow&)>;
  using WindowMain = std::function<QCoro::Task<>(HostWindow&)>;

  explicit MultiWindow(Scheduler& scheduler, WindowMain windowMain = {});
  ~MultiWindow() override;

  // What runs in every new window; ScopeClosed ending it is not an error.
  void setWindowMain(WindowMain windowMain) { m_main = std::move(windowMain); }
  // Runs for every new window's engine before the window's main starts.
  void setWindowCreatedCallback(WindowCreated callback) { m_created = std::move(callback); }

  // Creates a window and its engine; its main starts after the current event, and a visible window
  // is shown once its main has first yielded (so its options are in place).
  WindowId createWindow(const QString& argument, bool visible);
  std::vector<WindowId> ids() const;
  HostWindow* window(WindowId id) const;
  // A window whose main has not yet started is shown (or kept hidden) once it has.
  bool show(WindowId id);
  bool hide(WindowId id);
  // The window is hidden at once and torn down after the current event, so code of its own that
  // asked for this unwinds first.
  void destroyWindow(WindowId id);
  // Closes every window's scope, then destroys the windows, newest first.
  void destroyAll();

  ChannelHub& channels() { return m_channels; }

 signals:
  void windowDestroyed(qint64 id);

 private:
  Scheduler& m_scheduler;
  WindowMain m_main;
  WindowCreated m_created;
  ChannelHub m_channels;  // first in, last out: every window's channel ends leave it
  Scope m_scope;          // window starts and deferred destructions
  std::map<WindowId, std::unique_ptr<HostWindow>> m_windows;
  std::map<WindowId, std::unique_ptr<HostWindow>> m_dying;
  // Windows whose main has not started: whether to show them once it has, since a window shown
  // before its main has set its size, title and place would be shown wrong.
  std::map<WindowId, bool> m_shownOnStart;
  WindowId m_nextId = 0;
};

}  // namespace moxie::platform
