#include "server/production.h"

#include <cstdio>

#include "server/api.h"
#include "server/pet_maker.h"

namespace moxie::server {

Production::Production(Inputs inputs) : m_inputs(std::move(inputs)) {
  m_thread = std::thread([this] { run(); });
}

Production::~Production() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void Production::run() {
  std::unique_lock lock(m_mutex);
  while (!m_wake.wait_for(lock, m_inputs.pace, [this] { return m_stopping; })) {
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
  for (auto request : m_inputs.storage.requests(std::nullopt)) {
    advance(request);
    request.updatedAtMs = m_inputs.now();
    m_inputs.storage.updateRequest(request);
  }
}

void Production::advance(CustomRequest& request) {
  if (request.status == "paid") {
    request.status = "generating";
    request.stage = "refs";
    request.stageDone = 0;
    request.stageTotal = 3;
  } else if (request.status == "generating" && request.stageDone < request.stageTotal) {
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
    try {
      if (request.photoKeys.empty()) throw std::runtime_error("no photo");
      const auto photo =
          m_inputs.uploads / request.photoKeys.front().substr(std::string("uploads/").size());
      makePetFromPhoto(photo, m_inputs.deliveries / petId, petId, request.name, request.species);
      request.petId = petId;
      request.status = "delivered";
    } catch (const std::exception& error) {
      std::fprintf(stderr, "moxie.server: request %lld failed: %s\n",
                   static_cast<long long>(request.id), error.what());
      std::error_code ignored;
      std::filesystem::remove_all(m_inputs.deliveries / petId, ignored);
      request.status = "failed";
    }
  }
}

}  // namespace moxie::server
