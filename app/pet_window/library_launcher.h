#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/window_id.h"

namespace moxie::pet_window {

using platform::WindowId;

// The multi-window operations the launcher needs.
struct WindowOperations {
  std::function<QCoro::Task<WindowId>(QString argument, bool visible)> create;
  std::function<QCoro::Task<std::vector<WindowId>>()> list;
  std::function<QCoro::Task<>(WindowId)> show;
  std::function<QCoro::Task<>(WindowId)> hide;
};

// Creates the library window once and afterwards only shows and hides it. Lives in the pet
// window's scope.
class LibraryLauncher {
 public:
  LibraryLauncher(const platform::Scope& scope, WindowOperations operations);

  // Creates the library window when it is not open, then shows it. Concurrent callers share one
  // open; its failure reaches each of them.
  QCoro::Task<> open();
  QCoro::Task<bool> isOpen();
  QCoro::Task<> hideIfOpen();

 private:
  QCoro::Task<> openOnce(platform::Promise<void> done);

  const platform::Scope& m_scope;
  WindowOperations m_operations;
  std::optional<WindowId> m_windowId;
  std::optional<platform::Future<void>> m_inFlight;
};

}  // namespace moxie::pet_window
