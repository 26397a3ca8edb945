/*
 * Runs file builds on one worker thread and shares each result among the requests for the same
 * destination. m_order holds the destinations still waiting, while m_jobs also keeps the one being
 * built, so enqueue can join it until its completions are taken. m_mutex guards both and is
 * released around builds, the idle callback and result posts.
 */
#include "plugin/prepare_queue.h"

#include <exception>

#include "plugin/free_memory.h"

namespace clipveil {

PrepareQueue::PrepareQueue(Run run, Post post, std::function<void()> onIdle,
                           std::chrono::milliseconds idleAfter)
    : m_run(std::move(run)),
      m_post(std::move(post)),
      m_onIdle(std::move(onIdle)),
      m_idleAfter(idleAfter) {
  // Started last, once the members that work() reads are initialised.
  m_worker = std::thread([this] { work(); });
}

PrepareQueue::~PrepareQueue() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_signal.notify_all();
  m_worker.join();
  // With the worker joined, m_jobs holds only jobs that never started.
  for (auto& [destination, job] : m_jobs)
    for (auto& done : job.completions)
      m_post([done = std::move(done)] { done(Outcome{-100, "cancelled"}); });
}

void PrepareQueue::enqueue(std::filesystem::path source, std::filesystem::path destination,
                           uint32_t targetEdge, Completion done, Run run) {
  {
    std::lock_guard lock(m_mutex);
    auto [job, added] = m_jobs.try_emplace(destination);
    job->second.completions.push_back(std::move(done));
    // A joined request adds its completion but no second entry in m_order, so the destination is
    // built once.
    if (!added) return;
    job->second.source = std::move(source);
    job->second.targetEdge = targetEdge;
    job->second.run = std::move(run);
    m_order.push_back(std::move(destination));
  }
  m_signal.notify_one();
}

Outcome PrepareQueue::runGuarded(const Run& run, const std::filesystem::path& source,
                                 const std::filesystem::path& destination, uint32_t targetEdge) {
  try {
    return run(source, destination, targetEdge);
  } catch (const std::exception& error) {
    return {-99, error.what()};
  } catch (...) {
    return {-99, "unknown exception"};
  }
}

void PrepareQueue::work() {
  std::unique_lock lock(m_mutex);
  const auto ready = [this] { return m_stopping || !m_order.empty(); };
  bool builtSinceIdle = false;
  for (;;) {
    if (m_onIdle && builtSinceIdle) {
      // False means the idle time ran out with nothing to do. Clearing the flag makes the next
      // wait unbounded, so m_onIdle runs once per quiet spell.
      if (!m_signal.wait_for(lock, m_idleAfter, ready)) {
        builtSinceIdle = false;
        lock.unlock();
        m_onIdle();
        returnFreedMemory();
        lock.lock();
        continue;
      }
    } else {
      m_signal.wait(lock, ready);
    }
    if (m_stopping) return;
    builtSinceIdle = true;
    const std::filesystem::path destination = std::move(m_order.front());
    m_order.pop_front();
    const Job& job = m_jobs.at(destination);
    const std::filesystem::path source = job.source;
    const uint32_t targetEdge = job.targetEdge;
    const Run run = job.run ? job.run : m_run;
    lock.unlock();
    const Outcome outcome = runGuarded(run, source, destination, targetEdge);
    returnFreedMemory();
    lock.lock();
    // Requests that arrived while it built are answered by this build too.
    auto finished = m_jobs.extract(destination);
    lock.unlock();
    // Posted without the lock, so a post that leads straight back into enqueue cannot deadlock.
    for (auto& done : finished.mapped().completions)
      m_post([done = std::move(done), outcome] { done(outcome); });
    lock.lock();
  }
}

}  // namespace clipveil
