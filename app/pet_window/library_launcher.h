#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"

namespace moxie::pet_window {

using WindowId = int64_t;

// The multi-window operations the launcher needs.
struct WindowOperations {
  std::function<QCoro::Task<WindowId>(QString argument, bool visible)> create;
  std::function<QCoro::Task<std::vector<WindowId>>()> list;
  std::function<QCoro::Task<>(WindowId)> show;
  std::function<QCoro::Task<>(WindowId)> hide;
};

// Creates the library window once and afterwards only shows and hides it.
class LibraryLauncher {
 public:
  explicit LibraryLauncher(WindowOperations operations);
  ~LibraryLauncher();

  // Creates the library window when it is not open, then shows it. Concurrent callers share one
  // open; its failure reaches each of them.
  QCoro::Task<> open();
  QCoro::Task<bool> isOpen();
  QCoro::Task<> hideIfOpen();

 private:
  QCoro::Task<> openOnce(platform::Promise<void> done);

  WindowOperations m_operations;
  std::optional<WindowId> m_windowId;
  std::optional<platform::Future<void>> m_inFlight;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace moxie::pet_window
