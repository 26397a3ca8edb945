#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "moxie/platform/host_window.h"
#include "moxie/platform/time.h"
#include "moxie/platform/window_channels.h"

namespace moxie::platform {

// The multi-window facility: top-level windows, each with its own engine and a role argument, and
// the named channels between them. GUI thread only.
class MultiWindow final : public QObject {
  Q_OBJECT
 public:
  using WindowCreated = std::function<void(HostWindow&)>;
  using WindowMain = std::function<QCoro::Task<>(HostWindow&)>;

  MultiWindow(Scheduler& scheduler, WindowMain windowMain);
  ~MultiWindow() override;

  // Runs for every new window's engine before the window's main starts.
  void setWindowCreatedCallback(WindowCreated callback) { m_created = std::move(callback); }

  // Creates a window and its engine; its main starts after the current event, and a visible window
  // is shown once its main has first yielded (so its options are in place).
  WindowId createWindow(const QString& argument, bool visible);
  std::vector<WindowId> ids() const;
  HostWindow* window(WindowId id) const;
  bool show(WindowId id);
  bool hide(WindowId id);
  // The window is hidden at once and deleted after the current event.
  void destroyWindow(WindowId id);

  ChannelHub& channels() { return m_channels; }

 signals:
  void windowDestroyed(qint64 id);

 private:
  Scheduler& m_scheduler;
  WindowMain m_main;
  WindowCreated m_created;
  ChannelHub m_channels;
  std::map<WindowId, std::unique_ptr<HostWindow>> m_windows;
  WindowId m_nextId = 0;
};

}  // namespace moxie::platform
