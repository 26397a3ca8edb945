#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "domain/library.h"
#include "domain/observable.h"
#include "moxie/host/engine.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/window_mover.h"
#include "pet_window/alpha_clip_player.h"
#include "pet_window/click_through.h"
#include "pet_window/clipveil_view.h"
#include "pet_window/pet_dragger.h"
#include "pet_window/pet_window_controller.h"
#include "pet_window/walk_driver.h"
#include "services/pet_size_store.h"

namespace moxie::pet_window {

// The pet window's content, filling the window over a transparent background: the pet (the clip
// player's current texture, mirrored when told), the speech bubble and the error caption. It also
// resizes and places the window. A child of the pet window, so it goes before the services it
// watches.
class PetWindowScreen final : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    QWidget& window;
    platform::Scope& scope;
    host::TextureRegistrar& textures;
    AlphaClipPlayer& player;
    PetWindowController& controller;
    platform::WindowMover& mover;
    services::PetSizeStore& sizes;
    domain::PetSize size;
    // The walk clip faces the other way: draw the pet mirrored.
    const domain::Observable<bool>& mirrored;
    // The companion's speech bubble, none when it says nothing.
    const domain::Observable<std::optional<std::string>>& bubbleText;
    // Started with the screen and stopped with it.
    ClickThrough& clickThrough;
    PetDragger& dragger;
    WalkDriver& walker;
    // The user starts and ends dragging the pet.
    std::function<void()> onDragStarted;
    std::function<void()> onDragEnded;
    // The secondary button released on the pet, at this point of the window.
    std::function<void(QPoint)> onMenu;
    // The pet was resized in place: where it now stands.
    std::function<void()> onResized = {};
  };

  // How far the pointer moves with the primary button down before the press becomes a drag.
  static constexpr int kDragSlop = 2;

  explicit PetWindowScreen(Inputs inputs);
  ~PetWindowScreen() override;

  domain::PetSize size() const { return m_size; }
  // The pet drawn at `offset` (side × side of the size in use) instead of filling the window.
  const std::optional<QPoint>& offset() const { return m_offset; }

  // Completes once the current clip has been drawn next.
  platform::Future<void> nextFrameDrawn();
  // A new size, the pet standing on the same line, centred on the same point.
  void resize(domain::PetSize size);
  // Moves and sizes the window; the pet drawn at `offset` when given.
  void place(QRect bounds, std::optional<QPoint> offset);
  // Whether the error caption covers this point (as fractions of the window): the caption catches
  // the pointer, so its menu can still be opened when no pet can be drawn.
  bool captionAt(double u, double v) const;
  // Where the speech bubble was last drawn, in the screen's pixels; empty when none.
  const QRect& bubbleRect() const { return m_bubble; }
  // The layer above the pet that holds the bubble and the caption.
  QWidget* layerAbove() const { return m_above; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void showClip();
  void refreshAbove();
  void paintAbove(QPainter& painter);
  void layOut();
  QRect petRect() const;

  Inputs m_inputs;
  domain::PetSize m_size;
  std::optional<QPoint> m_offset;
  // Where the primary button went down, until the press becomes a drag or ends.
  std::optional<QPointF> m_press;
  // The error caption as last drawn, in fractions of the window; empty when none.
  QRectF m_caption;
  QRect m_bubble;
  // A child of this screen, above the clip view.
  QWidget* m_above = nullptr;
  QPointer<ClipveilView> m_view;
  std::vector<platform::Promise<void>> m_drawnWaiters;
  uint64_t m_playerSubscription = 0;
  uint64_t m_mirroredSubscription = 0;
  uint64_t m_bubbleSubscription = 0;
  uint64_t m_controllerSubscription = 0;
};

}  // namespace moxie::pet_window
