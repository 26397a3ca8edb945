#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QWidget>

#include "main_window/custom_form_model.h"
#include "main_window/image_loader.h"
#include "main_window/library_widgets.h"
#include "main_window/main_window_model.h"
#include "main_window/pet_card.h"

namespace moxie::main_window {

class SideBar;
class TopBar;
class PlazaPage;
class MinePage;
class ReadyBanner;
class LoginPage;

// The library window's content: the main screen (side bar, top bar, ready banner and the page of
// the current tab), screens pushed over it in the narrow-route frame, and the notices at the
// bottom. Redraws from the model on every notification.
class MainWindowApp : public QWidget {
 public:
  // Without `customs` the made-to-order flow ends at sign-in.
  MainWindowApp(MainWindowModel& model, ImageLoader& loader, std::filesystem::path assets,
                Launch launch, QWidget* parent, std::optional<CustomDeps> customs = std::nullopt);
  ~MainWindowApp() override;

  // Pushes the sign-in screen; `reason` is shown under its title. `then` runs once the user has
  // signed in there.
  void openLogin(std::optional<QString> reason = std::nullopt, std::function<void()> then = {});
  // The made-to-order flow: its form, or sign-in first while signed out.
  void openCustomFlow();
  // Closes every screen above the main screen.
  void closeRoutes();
  bool hasRoute() const { return !m_routes.empty(); }
  // The screen on top, none when the main screen shows.
  QWidget* topRoute() const { return m_routes.empty() ? nullptr : m_routes.back().data(); }
  // The model has started: once every card of the page has its picture, that is logged once.
  void modelStarted();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  void reportDrawn();
  // Puts `page` in the narrow-route frame over everything; returns the frame.
  QWidget* pushRoute(QWidget* page);
  // Closes `frame` and everything above it; the screen below shows again.
  void closeRoute(QWidget* frame);
  void dropRoute(QWidget* frame);
  void routesChanged();
  void openPlans(const domain::CustomRequestInfo& request);

  MainWindowModel& m_model;
  ImageLoader& m_loader;
  Launch m_launch;
  uint64_t m_listener = 0;
  QStackedLayout* m_stack;
  QWidget* m_main;
  SideBar* m_sideBar;
  TopBar* m_topBar;
  ReadyBanner* m_ready;
  QStackedLayout* m_pages;
  PlazaPage* m_plaza;
  MinePage* m_mine;
  std::vector<QPointer<QWidget>> m_routes;
  std::optional<CustomDeps> m_customs;
  // The made-to-order flow is open: when its screens are all closed, the request list reloads.
  bool m_customFlow = false;
  Toast* m_toast;
  std::filesystem::path m_assets;
  bool m_started = false;
  bool m_reportedDrawn = false;
};

}  // namespace moxie::main_window
