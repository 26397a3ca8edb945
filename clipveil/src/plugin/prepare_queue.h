#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "matte/outcome.h"

namespace clipveil {

// The plugin's one build worker: builds run one at a time, first in first out by destination, and
// requests for a destination that is already waiting or building share that build and its
// Outcome. Completions are handed to the platform thread through `post`, never run on the worker.
class PrepareQueue {
 public:
  using Run = std::function<Outcome(const std::filesystem::path& source,
                                    const std::filesystem::path& destination, uint32_t targetEdge)>;
  using Post = std::function<void(std::function<void()>)>;
  using Completion = std::function<void(const Outcome&)>;

  // Starts the worker. `onIdle`, when given, runs on the worker once `idleAfter` has passed
  // without a build since the last one.
  PrepareQueue(Run run, Post post, std::function<void()> onIdle = {},
               std::chrono::milliseconds idleAfter = std::chrono::seconds(30));
  PrepareQueue(const PrepareQueue&) = delete;
  PrepareQueue& operator=(const PrepareQueue&) = delete;
  // Joins the worker after the build in progress; every request still waiting is completed with
  // -100 "cancelled" through `post`.
  ~PrepareQueue();

  // Any thread. A new request's source and target edge are ignored while its destination waits or
  // builds. `run`, when given, builds this request in place of the queue's own.
  void enqueue(std::filesystem::path source, std::filesystem::path destination, uint32_t targetEdge,
               Completion done, Run run = {});

  // Runs a build as the worker does: an error it raises becomes -99 with its text.
  static Outcome runGuarded(const Run& run, const std::filesystem::path& source,
                            const std::filesystem::path& destination, uint32_t targetEdge);

 private:
  struct Job {
    std::filesystem::path source;
    uint32_t targetEdge = 0;
    Run run;
    std::vector<Completion> completions;
  };
  void work();

  Run m_run;
  Post m_post;
  std::function<void()> m_onIdle;
  std::chrono::milliseconds m_idleAfter;
  std::mutex m_mutex;
  std::condition_variable m_signal;
  std::deque<std::filesystem::path> m_order;
  std::map<std::filesystem::path, Job> m_jobs;
  bool m_stopping = false;
  std::thread m_worker;
};

}  // namespace clipveil
