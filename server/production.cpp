/*
 * Moves custom requests through their statuses on a background thread that lives as long as the
 * object. The thread wakes at intervals and calls step(), which claims due requests from storage
 * one by one, lets advance() change the claimed copy in memory, and writes it back under the same
 * claim. Only that write makes a step count, so files made by a step whose claim was lost are
 * removed again. The mutex guards just the stop flag.
 */
#include "server/production.h"

#include <algorithm>
#include <cstdio>

#include "server/api.h"
#include "server/files.h"
#include "server/pet_maker.h"

namespace moxie::server {

Production::Production(Inputs inputs) : m_inputs(std::move(inputs)) {
  m_thread = std::thread([this] { run(); });
}

Production::~Production() {
  {
    // Setting the flag under the mutex keeps the notify from falling between the thread's check
    // and its sleep, where it would be missed.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

// A pace of 2000 ms gives a look every 500 ms; 8000 ms would give 2000 and is capped at 1000.
void Production::run() {
  // Several looks a pace, so a step is at most a quarter of a pace late.
  const auto every =
      std::clamp(m_inputs.pace / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  std::unique_lock lock(m_mutex);
  while (!m_wake.wait_for(lock, every, [this] { return m_stopping; })) {
    // step() locks this same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    try {
      step();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "moxie.server: production step failed: %s\n", error.what());
    }
    lock.lock();
  }
}

void Production::step() {
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    const std::string claim = randomHex(8);
    auto request = m_inputs.storage.claimRequest(claim, m_inputs.now(), m_inputs.lease.count());
    if (!request) return;
    // Read before advance() overwrites the status.
    const bool delivering = request->status == "review";
    advance(*request);
    // Read afresh because making a pet takes time: the next pace counts from the end of this step.
    const int64_t now = m_inputs.now();
    request->updatedAtMs = now;
    if (!m_inputs.storage.finishRequest(*request, claim, now + m_inputs.pace.count())) {
      // Taken over after the lease ran out: the other server's step is the one that counts.
      std::fprintf(stderr, "moxie.server: request %lld was taken over, its step is dropped\n",
                   static_cast<long long>(request->id));
      if (delivering && !request->petId.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_inputs.deliveries / request->petId, ignored);
      }
    }
  }
}

void Production::advance(CustomRequest& request) {
  if (request.status == "paid") {
    request.status = "generating";
    request.stage = "refs";
    request.stageDone = 0;
    request.stageTotal = 3;
  } else if (request.status == "generating" && request.stageDone < request.stageTotal) {
    // Refs count 0, 1, 2, 3, and one further step switches to video, so five steps lead from paid
    // to video at 0.
    ++request.stageDone;
  } else if (request.status == "generating" && request.stage == "refs") {
    request.stage = "video";
    request.stageDone = 0;
    request.stageTotal = static_cast<int64_t>(madeActions(request.species).size());
  } else if (request.status == "generating") {
    request.status = "review";
    request.stage.clear();
    request.stageDone = request.stageTotal = 0;
  } else if (request.status == "review") {
    // The pet's id is also its files' address: random, so only its owner learns it.
    const std::string petId = "custom-" + std::to_string(request.id) + "-" + randomHex(8);
    // Made in a folder of its own, owner-only from the start, and put in place whole.
    const auto staging = m_inputs.deliveries / (petId + ".part");
    try {
      if (request.photoKeys.empty()) throw std::runtime_error("no photo");
      const auto photo =
          m_inputs.uploads / request.photoKeys.front().substr(std::string("uploads/").size());
      makePrivateFolders(staging);
      makePetFromPhoto(photo, staging, petId, request.name, request.species);
      makePrivate(staging);
      std::filesystem::rename(staging, m_inputs.deliveries / petId);
      // Set only once the folder is in place, so a failed attempt records no new pet id.
      request.petId = petId;
      request.status = "delivered";
    } catch (const std::exception& error) {
      std::fprintf(stderr, "moxie.server: request %lld failed: %s\n",
                   static_cast<long long>(request.id), error.what());
      std::error_code ignored;
      std::filesystem::remove_all(staging, ignored);
      std::filesystem::remove_all(m_inputs.deliveries / petId, ignored);
      request.status = "failed";
    }
  }
}

}  // namespace moxie::server
