// Records usage events through the app's own queue, transport and API client, as the pet window
// wires them, and prints each event's number once its line is in telemetry.jsonl. With a count of
// 0 it only sends what the file holds and says how many stay. Used by the kill test.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>

#include "moxie/platform/async.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/api_client.h"
#include "services/device_identity.h"
#include "services/http_transport.h"
#include "services/telemetry_queue.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: telemetry_writer APPDATA BASE COUNT FIRST\n";
    return 2;
  }
  const std::filesystem::path appData = argv[1];
  const std::string base = argv[2];
  const long count = std::atol(argv[3]);
  const long first = std::atol(argv[4]);

  QCoreApplication app(argc, argv);
  auto scheduler = moxie::platform::makeQtScheduler();
  auto clock = moxie::platform::makeSystemClock();
  moxie::platform::Scope scope(*scheduler);
  moxie::services::QtHttpTransport transport(scope, moxie::platform::Millis(5000),
                                             moxie::platform::Millis(5000));
  moxie::services::ApiClient api(transport, base, [] { return std::nullopt; });
  moxie::services::DeviceIdentity device(appData);
  moxie::services::TelemetryQueue telemetry(
      {.appData = appData,
       .send = [&](moxie::services::ApiJson events) { return api.events(device.id(), events); },
       .scope = scope,
       .clock = *clock});
  std::cout << "device " << device.id() << std::endl;

  if (count == 0) {
    // Drain: batch after batch until the file is empty or the server stops answering.
    for (int attempt = 0; attempt < 50 && !telemetry.events().empty(); ++attempt) {
      auto done = moxie::platform::toFuture(scope, telemetry.flush());
      while (!done.isSettled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    std::cout << "left " << telemetry.events().size() << std::endl;
    scope.close();
    return telemetry.events().empty() ? 0 : 1;
  }

  telemetry.start();
  for (long seq = first; seq < first + count; ++seq) {
    telemetry.track("interact", "builtin-ragdoll", {{"kind", "feed"}, {"seq", seq}});
    std::cout << seq << std::endl;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // Whatever a run leaves unsent waits in the file for the next start.
  telemetry.dispose();
  scope.close();
  return 0;
}
