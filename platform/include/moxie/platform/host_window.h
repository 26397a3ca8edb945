#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QWidget>

#include "moxie/host/engine.h"

namespace moxie::platform {

using WindowId = int64_t;

// A top-level window with its own engine, as the multi-window facility creates it. Objects handed
// to keep() live until the window is destroyed and are destroyed in reverse order, before the
// engine.
class HostWindow final : public QWidget {
  Q_OBJECT
 public:
  HostWindow(WindowId id, QString argument);
  ~HostWindow() override;

  WindowId id() const { return m_id; }
  const QString& argument() const { return m_argument; }
  host::Engine& engine() { return *m_engine; }

  template <typename T>
  T& keep(std::unique_ptr<T> object) {
    T& ref = *object;
    m_kept.push_back(std::shared_ptr<void>(std::move(object)));
    return ref;
  }

  // While intercepted, a close request from the user or the system leaves the window open and
  // emits closeRequested instead.
  void setCloseIntercepted(bool intercepted) { m_closeIntercepted = intercepted; }
  bool isCloseIntercepted() const { return m_closeIntercepted; }

 signals:
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  WindowId m_id;
  QString m_argument;
  std::unique_ptr<host::Engine> m_engine;
  std::vector<std::shared_ptr<void>> m_kept;
  bool m_closeIntercepted = false;
};

}  // namespace moxie::platform
