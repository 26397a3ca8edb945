#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "server/storage.h"

namespace moxie::server {

// Where delivered pets are served; each lives under its own unguessable pet id.
inline constexpr const char* kDeliveryFiles = "/files/deliveries";

// Production as the reference server simulates it, on its own thread: each open request moves one
// step every `pace`, paid → generating (reference pictures 0 to 3, then one clip per action) →
// review → delivered, the delivered pet made for real from the first photo. A pet that cannot be
// made fails its request. Every server runs it: each step is claimed by one of them, and a step
// whose server died is taken over once its lease runs out.
class Production {
 public:
  struct Inputs {
    Storage& storage;
    std::filesystem::path uploads;
    std::filesystem::path deliveries;
    std::chrono::milliseconds pace;
    // The longest a step may take before another server takes it over.
    std::chrono::milliseconds lease;
    // Wall-clock milliseconds, as every server sharing the storage reads them.
    std::function<int64_t()> now;
  };

  explicit Production(Inputs inputs);
  // Stops after the step in progress.
  ~Production();
  Production(const Production&) = delete;
  Production& operator=(const Production&) = delete;

  // One step for every request that is due; the thread calls it several times a pace.
  void step();

 private:
  void advance(CustomRequest& request);
  void run();

  Inputs m_inputs;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace moxie::server
