// Holds Ctrl+Alt+H the way another program would, until it is ended; prints "holding" once it
// does, or why it cannot.
#include <cstdio>

#include <QGuiApplication>

#include "moxie/platform/global_hotkey.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  auto keys = moxie::platform::makeGlobalHotKeys();
  try {
    keys->registerCtrlAlt('h', [] { std::printf("pressed\n"); });
  } catch (const std::exception& error) {
    std::printf("not holding: %s\n", error.what());
    return 1;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  return QGuiApplication::exec();
}
