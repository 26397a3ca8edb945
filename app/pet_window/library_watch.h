#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWindow>

namespace moxie::pet_window {

// Tells when one of the app's own ordinary windows (the library or one of its dialogs) is in use,
// that is, has the keyboard focus, and where its frame stands on the desktop while it is; none once
// the user works elsewhere. The panel and the menus are tools and popups: focus passing to them
// changes nothing. Moves and resizes are told once they settle. Pet window thread only.
class LibraryWatch {
 public:
  static constexpr int kSettleMs = 250;

  LibraryWatch(const QWindow* pet, std::function<void(std::optional<QRect>)> onChange);
  LibraryWatch(const LibraryWatch&) = delete;
  LibraryWatch& operator=(const LibraryWatch&) = delete;

  const std::optional<QRect>& inUse() const { return m_told; }

 private:
  void focusChanged(QWindow* focused);
  void tell();

  const QWindow* m_pet;
  std::function<void(std::optional<QRect>)> m_onChange;
  // Owns the connections: none outlives the watch.
  QObject m_context;
  QTimer m_settle;
  QPointer<QWindow> m_window;
  // Its moves and resizes: x, y, width, height.
  std::array<QMetaObject::Connection, 4> m_geometry;
  std::optional<QRect> m_told;
};

}  // namespace moxie::pet_window
