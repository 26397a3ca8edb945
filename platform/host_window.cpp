#include "moxie/platform/host_window.h"

#include <QCloseEvent>
#include <QPointer>

namespace moxie::platform {

HostWindow::HostWindow(WindowId id, QString argument, Scheduler& scheduler)
    : QWidget(nullptr),
      m_id(id),
      m_argument(std::move(argument)),
      m_scope(scheduler),
      m_engine(std::make_unique<host::Engine>()) {}

HostWindow::~HostWindow() {
  teardown();
}

void HostWindow::teardown() {
  if (std::exchange(m_tornDown, true)) return;
  // Listeners of the app's own signal; Qt's bookkeeping (destroyed and the like) is left alone.
  disconnect(this, &HostWindow::closeRequested, nullptr, nullptr);
  m_scope.close();
  // Newest first; a child's destructor may delete a sibling, which is then skipped.
  std::vector<QPointer<QWidget>> children;
  for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    children.emplace_back(child);
  for (auto it = children.rbegin(); it != children.rend(); ++it) delete it->data();
  while (!m_kept.empty()) m_kept.pop_back();
  m_engine.reset();
}

void HostWindow::closeEvent(QCloseEvent* event) {
  if (m_closeIntercepted) {
    event->ignore();
    emit closeRequested();
    return;
  }
  QWidget::closeEvent(event);
}

Future<host::MethodReply> invokePlugin(HostWindow& window, const std::string& channel,
                                       engine::MethodCall call) {
  Promise<host::MethodReply> reply(window.scope());
  // A closed window's engine may be gone already; awaiting the reply then throws ScopeClosed.
  if (window.scope().isClosed()) return reply.future();
  window.engine().messenger().invoke(channel, std::move(call), [reply](host::MethodReply answer) {
    reply.resolve(std::move(answer));
  });
  return reply.future();
}

}  // namespace moxie::platform
