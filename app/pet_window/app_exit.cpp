/*
 * Ends the app in two waves: each wave starts all its steps at once, and the second begins when
 * the first has finished. A timeout cuts the wait short, and destroy() still follows.
 */
#include "pet_window/app_exit.h"

#include "domain/pet_menu.h"
#include "moxie/platform/async.h"
#include "services/log.h"

namespace moxie::pet_window {
namespace {

QCoro::Task<> guarded(AppExit::Step step) {
  try {
    if (step) co_await step();
  } catch (const std::exception& error) {
    log::line(log::petWindow(), std::string("quit step failed: ") + error.what());
  }
}

}  // namespace

QCoro::Task<> AppExit::quit() {
  // The flag is never lowered, so a later call returns at once without waiting for the first.
  if (m_quitting) co_return;
  m_quitting = true;
  try {
    co_await platform::withTimeout(m_inputs.scope, m_inputs.limit, sequence(), "quit");
  } catch (const platform::TimeoutError&) {
    log::line(log::petWindow(), "quit: steps still running after " +
                                    domain::formatDuration(m_inputs.limit) + ", destroying anyway");
  } catch (const std::exception&) {
    m_inputs.destroy();
    throw;
  }
  m_inputs.destroy();
}

QCoro::Task<> AppExit::sequence() {
  co_await together(m_inputs.hideSteps);
  co_await together(m_inputs.teardownSteps);
}

QCoro::Task<> AppExit::together(const std::vector<Step>& steps) {
  std::vector<platform::Future<void>> running;
  // All are started before the first is awaited; guarded() keeps one step's exception from ending
  // the wait.
  for (const auto& step : steps)
    running.push_back(platform::toFuture(m_inputs.scope, guarded(step)));
  for (const auto& step : running) co_await step;
}

}  // namespace moxie::pet_window
