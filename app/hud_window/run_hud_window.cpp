/*
 * Turns a host window into a frameless, always-on-top panel and joins it to the "moxie/hud"
 * channel. Presses and hover travel from the card out through the bridge; show, update and hide
 * requests come in as the handlers given to the bridge at the end. The window keeps a root object
 * with the manager, transport, bridge and native lookup, because the handlers hold references into
 * it after the start-up coroutine has returned. The bridge starts last, when the card its handlers
 * need exists.
 */
#include "hud_window/run_hud_window.h"

#include <QPointer>
#include <QResizeEvent>

#include "hud_window/hud_card.h"
#include "main/displays.h"
#include "moxie/platform/native_window.h"
#include "moxie/platform/window_manager.h"
#include "pet_window/desktop_window_mover.h"
#include "services/hud_bridges.h"
#include "services/window_channel_transport.h"

namespace moxie::hud_window {
namespace {

// Everything the panel's window owns, destroyed with it in reverse order.
struct HudWindowRoot {
  HudWindowRoot(platform::HostWindow& window, const app::AppEnvironment& environment)
      : windowManager(window),
        transport(environment.windows.channels().open("moxie/hud", window.id(), window.scope())),
        bridge(transport),
        nativeWindows(platform::makeNativeWindows()),
        ownWindow(*nativeWindows, QStringLiteral("moxie hud")) {}

  // Initialised in this order, whatever the constructor's list says: the bridge takes the
  // transport, and the lookup dereferences nativeWindows, so each must come after what it uses.
  platform::WindowManager windowManager;
  services::WindowChannelTransport transport;
  services::HudWindowBridge bridge;
  std::unique_ptr<platform::NativeWindows> nativeWindows;
  pet_window::WindowLookup ownWindow;
};

// Keeps the card over the whole window.
class CardFitter final : public QObject {
 public:
  // Parented to the card, so the filter goes when the card does and never resizes a dead one.
  CardFitter(QWidget& window, HudCard& card) : QObject(&card), m_card(card) {
    window.installEventFilter(this);
    card.setGeometry(window.rect());
  }

 protected:
  // Uses the size carried by the event and passes the event on, so the window still handles its
  // own resize.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize)
      m_card.setGeometry(QRect(QPoint(0, 0), static_cast<QResizeEvent*>(event)->size()));
    return QObject::eventFilter(watched, event);
  }

 private:
  HudCard& m_card;
};

}  // namespace

QCoro::Task<> runHudWindow(platform::HostWindow& window, const app::AppEnvironment& environment) {
  auto& root = window.keep(std::make_unique<HudWindowRoot>(window, environment));
  auto& manager = root.windowManager;

  manager.applyOptions({.size = QSize(440, 250),
                        .minimumSize = std::nullopt,
                        .transparentBackground = true,
                        .showInTaskbar = false,
                        .title = QStringLiteral("moxie hud"),
                        .titleBarHidden = true});
  manager.setFrameless(true);
  manager.setAlwaysOnTop(true);
  manager.setHasShadow(false);
  manager.setResizable(false);
  manager.setShowWithoutActivating(true);
  manager.waitUntilReadyToShow();

  auto* card = new HudCard(&window);
  new CardFitter(window, *card);
  card->show();
  auto& bridge = root.bridge;
  QObject::connect(card, &HudCard::actionPressed, card,
                   [&bridge](const QString& key) { bridge.action(key.toStdString()); });
  QObject::connect(card, &HudCard::hoverChanged, card,
                   [&bridge](bool inside) { bridge.hover(inside); });
  QObject::connect(card, &HudCard::closePressed, card, [&bridge] { bridge.close(); });

  // Turns null when the card is destroyed, and a request that arrives after that skips it.
  const QPointer<HudCard> view(card);
  bridge.start({
      .show = [view, &root](domain::Rect pet, domain::HudView shown) -> QCoro::Task<> {
        // Filled before the window is shown, so the panel does not appear with the previous pet's
        // data.
        if (view) view->setView(std::move(shown));
        const QRect bounds = app::toQRect(pet);
        // Without a work area, room on every side of the pet.
        const domain::Rect area = app::displayWorkArea(app::qtDisplays, bounds)
                                      .value_or(domain::Rect{pet.left - 440, pet.top - 440,
                                                             pet.right + 440, pet.bottom + 440});
        // In the fallback, a pet spanning 100 to 200 on one axis gets an area from -340 to 640:
        // the panel's width of 440 on either side.
        const domain::Point at = domain::hudPosition(pet, area);
        if (auto* own = root.ownWindow.get()) own->showAt(QPointF(at.x, at.y));
        co_return;
      },
      .update =
          [view](domain::HudView shown) {
            if (view) view->setView(std::move(shown));
          },
      .hide = [&manager] { manager.hide(); },
  });
  // Shown only when the pet window asks for the panel.
  co_return;
}

}  // namespace moxie::hud_window
