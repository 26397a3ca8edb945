// Starts a command and reports how long it takes until the window with a given title is mapped
// and shows something other than what the screen showed there before: the first frame on screen.
//
//   first_frame TITLE TIMEOUT_SECONDS -- COMMAND [ARGS...]
//
// Prints "<milliseconds> <pid>" and leaves the command running; exits 1 on a time-out.
#include <sys/wait.h>
#include <unistd.h>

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

// XCB replies are allocated with malloc and belong to the caller. The deleter is a function
// pointer, so std::free has to be passed each time; a null reply is left alone.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 asks the server to create the atom if it doesn't exist yet, so XCB_NONE comes back only
// when the request fails.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name),
                            nullptr),
      &std::free);
  return reply ? reply->atom : XCB_NONE;
}

std::string titleOf(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                    xcb_atom_t utf8) {
  // The length is counted in 4-byte units, so at most 1024 bytes of title are read. A missing
  // property, or one of another type, gives an empty string.
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 0, window, name, utf8, 0, 256), nullptr),
      &std::free);
  if (!reply) return {};
  // The value isn't null-terminated, so the string is built from its reported length.
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     xcb_get_property_value_length(reply.get()));
}

// A viewable window with this title anywhere below `parent`.
xcb_window_t find(xcb_connection_t* connection, xcb_window_t parent, const std::string& title,
                  xcb_atom_t name, xcb_atom_t utf8) {
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr), &std::free);
  // Windows can vanish while the tree is being walked. A failed reply ends this branch and the
  // search goes on with its siblings.
  if (!tree) return XCB_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    if (titleOf(connection, children[i], name, utf8) == title) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(
              connection, xcb_get_window_attributes(connection, children[i]), nullptr),
          &std::free);
      // Viewable means that the window and all its ancestors are mapped. A window with the right
      // title that isn't viewable yet is passed over, and the search goes on among its children.
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return children[i];
    }
    // XCB_NONE is 0, so a branch without a match counts as false.
    if (auto found = find(connection, children[i], title, name, utf8)) return found;
  }
  return XCB_NONE;
}

std::vector<uint8_t> grab(xcb_connection_t* connection, xcb_window_t root, int x, int y, int width,
                          int height) {
  // Reads from the root window, so the result is what the screen shows in that rectangle,
  // including anything lying over the window.
  Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(connection,
                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x),
                                        int16_t(y), uint16_t(width), uint16_t(height), ~0u),
                          nullptr),
      &std::free);
  // The server refuses a rectangle that reaches outside the screen, for example when a window is
  // partly off it; that gives an empty result.
  if (!image) return {};
  const uint8_t* data = xcb_get_image_data(image.get());
  return std::vector<uint8_t>(data, data + xcb_get_image_data_length(image.get()));
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong arguments or no display end with 2, which keeps them apart from the 1 for a command that
  // showed no window.
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: first_frame TITLE TIMEOUT_SECONDS -- COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  const auto timeout = std::chrono::seconds(std::atoi(argv[2]));
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 2;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t root = screen->root;
  const xcb_atom_t netName = atom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
  // What the screen shows without the command; a desktop that has just started may still be
  // painting, so wait until two looks agree.
  auto before = grab(connection, root, 0, 0, screen->width_in_pixels, screen->height_in_pixels);
  // At most 50 looks, 100 ms apart, so about 5 seconds of sleep. If the screen never settles, the
  // latest look is used.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto again = grab(connection, root, 0, 0, screen->width_in_pixels, screen->height_in_pixels);
    if (again == before) break;
    before = std::move(again);
  }

  // Taken just before the fork, so the result includes starting the process but not the wait for a
  // quiet screen.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // The command must not hold our standard output open: callers read it to its end.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // argv ends with a null pointer, so the tail from index 4 is already a valid argument list.
    execvp(argv[4], argv + 4);
    // Reached only if the command couldn't be started. _exit leaves out the parent's exit handlers
    // and buffered output, which the fork copied.
    _exit(127);
  }
  while (std::chrono::steady_clock::now() - start < timeout) {
    // WNOHANG makes this return 0 while the command runs. A launcher that hands over to another
    // process and ends early also counts as ended.
    if (waitpid(child, nullptr, WNOHANG) == child) {
      std::fprintf(stderr, "the command ended before its window showed\n");
      return 1;
    }
    if (const xcb_window_t window = find(connection, root, title, netName, utf8)) {
      Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr),
          &std::free);
      // The window's own position is relative to its parent, which may be a window manager's
      // frame, so its corner is translated to screen coordinates.
      Reply<xcb_translate_coordinates_reply_t> origin(
          xcb_translate_coordinates_reply(
              connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr),
          &std::free);
      if (geometry && origin) {
        const int x = origin->dst_x, y = origin->dst_y;
        const int w = geometry->width, h = geometry->height;
        const auto now = grab(connection, root, x, y, w, h);
        // Count the pixels that differ from the same place before the command started.
        int changed = 0;
        // An empty grab counts no changes, so the next round tries again.
        for (int row = 0; row < h && !now.empty(); ++row)
          for (int column = 0; column < w; ++column) {
            // Both images are taken as 4 bytes per pixel, the older one indexed by the whole
            // screen's width. For a window at (100, 50) on a screen 1920 wide, its first pixel is
            // at (50 * 1920 + 100) * 4 = 384400. Only three bytes are compared, as the fourth
            // carries no colour.
            const size_t here = (size_t(row) * w + column) * 4;
            const size_t there = (size_t(y + row) * screen->width_in_pixels + x + column) * 4;
            if (there + 3 < before.size() && std::memcmp(&now[here], &before[there], 3) != 0)
              ++changed;
          }
        // A changed patch of 25 by 20 pixels is exactly 500 and isn't enough yet. The window can
        // be mapped well before it has drawn this much.
        if (changed > 500) {
          const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          // The clock is read after the grab and the comparison, so their time is part of the
          // result.
          std::printf("%lld %d\n", static_cast<long long>(elapsed.count()), int(child));
          return 0;
        }
      }
    }
    // Sets the resolution: a frame can be noticed 10 ms late, plus the time one round takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "no first frame within %lld s\n", static_cast<long long>(timeout.count()));
  // Keeps the two-field form with "-" for the time, so the caller still learns the pid of the
  // command, which is left running.
  std::printf("- %d\n", int(child));
  return 1;
}
