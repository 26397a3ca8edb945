// Waits until every named X selection has an owner (for example the compositor's _NET_WM_CM_S0
// and the tray's _NET_SYSTEM_TRAY_S0), so scripts know the headless desktop is ready.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Asks in two round trips: the name becomes an atom, then the atom's owner is looked up. The 0 has
// the server create an atom it does not know, so a selection nobody has claimed yet ends as
// XCB_NONE, not as an error.
bool hasOwner(xcb_connection_t* connection, const std::string& name) {
  auto cookie = xcb_intern_atom(connection, 0, name.size(), name.c_str());
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  if (!atom) return false;
  auto ownerCookie = xcb_get_selection_owner(connection, atom->atom);
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, ownerCookie, nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: desktop_wait SECONDS SELECTION...\n", stderr);
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  std::vector<std::string> selections(argv + 2, argv + argc);
  while (std::chrono::steady_clock::now() < deadline) {
    // Connects anew each round, because a failed xcb connection stays failed; this way the wait
    // may begin before the X server is up. xcb_connect returns an object even on failure, which
    // still has to be disconnected.
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, nullptr));
    if (!xcb_connection_has_error(connection.get())) {
      bool all = true;
      // After the first selection without an owner, the rest are not asked about this round.
      for (const auto& name : selections) all = all && hasOwner(connection.get(), name);
      if (all) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "desktop_wait: no owner for some of the selections after %s s\n", argv[1]);
  return 1;
}
