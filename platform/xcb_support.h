#pragma once

// What the X11 realisations of this module share; not part of its interface.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <xcb/xcb.h>
#include <QGuiApplication>

// From Xlib, declared here rather than through its header, whose macros (None, Bool, Status)
// collide with Qt's names.
extern "C" char* XDisplayString(Display* display);

namespace moxie::platform::xcb {

// Qt's own connection to the X server; null where Qt does not run on xcb.
inline xcb_connection_t* connection() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// The display Qt's connection reaches, for opening another one to the same server.
inline std::string displayName() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  const char* name = display ? XDisplayString(display) : nullptr;
  return name ? name : "";
}

// A reply or error that xcb allocated, freed with it.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

inline xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

}  // namespace moxie::platform::xcb
