#pragma once

// What the X11 realisations of this module share; not part of its interface.
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>
#include <QGuiApplication>

namespace moxie::platform::xcb {

// Qt's own connection to the X server; null where Qt does not run on xcb.
inline xcb_connection_t* connection() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// A reply or error that xcb allocated, freed with it.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace moxie::platform::xcb
