#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "moxie/host/engine.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/window_id.h"

namespace moxie::platform {

// A top-level window with its own scope and engine, as the multi-window facility creates it.
//
// Teardown, in this order (destruction, or teardown() before it):
//  1. the listeners of closeRequested are disconnected;
//  2. its scope closes: timers are cancelled and every suspended coroutine unwinds with
//     ScopeClosed while everything below still exists;
//  3. its child widgets are deleted (views may still unregister textures and unsubscribe);
//  4. the objects handed to keep() are destroyed, newest first;
//  5. the engine: plugins (joining their threads), then its queued tasks are dropped unrun.
// So nothing the window started runs after its scope is gone.
class HostWindow final : public QWidget {
  Q_OBJECT
 public:
  HostWindow(WindowId id, QString argument, Scheduler& scheduler);
  ~HostWindow() override;

  WindowId id() const { return m_id; }
  const QString& argument() const { return m_argument; }
  // What the window's services schedule on and await in.
  Scope& scope() { return m_scope; }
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

  // Runs steps 1 to 5 of the teardown; later calls do nothing.
  void teardown();

 signals:
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  WindowId m_id;
  QString m_argument;
  Scope m_scope;
  std::unique_ptr<host::Engine> m_engine;
  std::vector<std::shared_ptr<void>> m_kept;
  bool m_closeIntercepted = false;
  bool m_tornDown = false;
};

// Calls a plugin of the window's engine; the reply settles in the window's scope.
Future<host::MethodReply> invokePlugin(HostWindow& window, const std::string& channel,
                                       engine::MethodCall call);

}  // namespace moxie::platform
