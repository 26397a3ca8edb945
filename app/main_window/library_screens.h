#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QWidget>

#include "main_window/image_loader.h"
#include "main_window/library_widgets.h"
#include "main_window/main_window_model.h"
#include "main_window/pet_card.h"

namespace moxie::main_window {

// Starts a model command whose end nobody waits for.
using Launch = std::function<void(QCoro::Task<>)>;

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
  MainWindowApp(MainWindowModel& model, ImageLoader& loader, std::filesystem::path assets,
                Launch launch, QWidget* parent);
  ~MainWindowApp() override;

  // Pushes the sign-in screen; `reason` is shown under its title.
  void openLogin(std::optional<QString> reason = std::nullopt);
  // The made-to-order flow starts with sign-in while signed out.
  void openCustomFlow();
  // Closes every screen above the main screen.
  void closeRoutes();
  bool hasRoute() const { return m_route != nullptr; }
  // The model has started: once every card of the page has its picture, that is logged once.
  void modelStarted();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  void reportDrawn();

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
  QPointer<QWidget> m_route;
  Toast* m_toast;
  std::filesystem::path m_assets;
  bool m_started = false;
  bool m_reportedDrawn = false;
};

}  // namespace moxie::main_window
