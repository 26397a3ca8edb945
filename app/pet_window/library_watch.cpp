/*
 * Turns focus changes and the focused window's geometry signals into reports of one frame
 * rectangle or none. focusChanged picks the window to follow and reports at once, while moves and
 * resizes restart a single-shot timer. Both ways end in tell, which drops a report equal to the
 * last one.
 */
#include "pet_window/library_watch.h"

#include <QGuiApplication>

namespace moxie::pet_window {

LibraryWatch::LibraryWatch(const QWindow* pet, std::function<void(std::optional<QRect>)> onChange)
    : m_pet(pet), m_onChange(std::move(onChange)) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleMs);
  QObject::connect(&m_settle, &QTimer::timeout, &m_context, [this] { tell(); });
  QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, &m_context,
                   [this](QWindow* focused) { focusChanged(focused); });
  // The signal covers later changes only, so a window already in focus is taken up here; onChange
  // may therefore run inside the constructor.
  focusChanged(QGuiApplication::focusWindow());
}

void LibraryWatch::focusChanged(QWindow* focused) {
  if (focused &&
      (focused == m_pet || (focused->type() != Qt::Window && focused->type() != Qt::Dialog)))
    return;
  if (focused == m_window) return;
  for (auto& connection : m_geometry) QObject::disconnect(connection);
  m_window = focused;
  if (focused) {
    const auto later = [this] { m_settle.start(); };
    m_geometry = {QObject::connect(focused, &QWindow::xChanged, &m_context, later),
                  QObject::connect(focused, &QWindow::yChanged, &m_context, later),
                  QObject::connect(focused, &QWindow::widthChanged, &m_context, later),
                  QObject::connect(focused, &QWindow::heightChanged, &m_context, later)};
  }
  // A pending report would be about the window just left; tell reports the new one without delay.
  m_settle.stop();
  tell();
}

void LibraryWatch::tell() {
  std::optional<QRect> now;
  if (m_window && m_window->isVisible()) now = m_window->frameGeometry();
  if (now == m_told) return;
  m_told = now;
  m_onChange(now);
}

}  // namespace moxie::pet_window
