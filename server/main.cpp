// moxie-server: the reference server of the pet app's API.
//
//   moxie-server [--data DIR] [--database postgresql://...] [--bind ADDR] [--port N]
//                [--catalog DIR] [--pace SECONDS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "server/server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: moxie-server [--data DIR] [--database postgresql://...] [--bind ADDR] "
               "[--port N] [--catalog DIR] [--pace SECONDS]\n");
}

std::filesystem::path besideExecutable(const std::filesystem::path& relative) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? relative : exe.parent_path() / relative;
}

}  // namespace

int main(int argc, char** argv) {
  // The video encoder's statistics are not the server's log.
  av_log_set_level(AV_LOG_ERROR);
  moxie::server::Settings settings;
  settings.catalog = besideExecutable("data/server/catalog");
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--data") {
      settings.data = value;
    } else if (option == "--database") {
      try {
        moxie::server::postgresLabel(value);
      } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "moxie.server: --database: %s\n", error.what());
        return 2;
      }
      settings.database = value;
    } else if (option == "--bind") {
      settings.bind = value;
    } else if (option == "--catalog") {
      settings.catalog = value;
    } else if (option == "--pace") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !(seconds >= 0.01) || seconds > 86400) {
        usage();
        return 2;
      }
      settings.pace = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (option == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        usage();
        return 2;
      }
      settings.port = static_cast<int>(port);
    } else {
      usage();
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server; the others never see them.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  try {
    moxie::server::RunningServer server(settings);
    const std::string database = settings.database.empty()
                                     ? "SQLite in the data folder"
                                     : moxie::server::postgresLabel(settings.database);
    std::fprintf(stderr, "moxie.server: listening on %s:%d, data in %s, %s\n",
                 settings.bind.c_str(), server.port(), settings.data.c_str(), database.c_str());
    std::thread([&stopping, &server] {
      int signal = 0;
      sigwait(&stopping, &signal);
      std::fprintf(stderr, "moxie.server: %s, finishing requests in flight\n",
                   signal == SIGINT ? "SIGINT" : "SIGTERM");
      server.stop();
    }).detach();
    server.wait();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "moxie.server: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "moxie.server: stopped\n");
  return 0;
}
