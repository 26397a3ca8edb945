#pragma once

#include <memory>
#include <optional>

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

namespace moxie::platform {

// One of this process's top-level windows, driven through the window system directly: the pointer
// over it, click-through and moves that neither activate it nor change its stacking. Positions are
// logical pixels; the realisation converts with the device-pixel ratio of the screen concerned.
// GUI thread only; once the window is gone every call does nothing.
class NativeWindow {
 public:
  struct Cursor {
    QPointF offset;  // the pointer relative to the window's top-left corner
    QSizeF size;     // the window's size
  };

  virtual ~NativeWindow() = default;
  // None when the window system cannot tell (the window is gone, the pointer is on another screen).
  // Asked at a steady pace it may give the pointer as it was at the previous call, when that was
  // at most 100 ms ago: the X11 realisation answers from a query sent then, so as not to wait.
  virtual std::optional<Cursor> cursor() = 0;
  // On: every click passes through to what lies below. Throws std::runtime_error when the window
  // system cannot do it.
  virtual void setClickThrough(bool on) = 0;
  virtual void moveTo(QPointF topLeft) = 0;
  virtual void setRect(QRectF bounds) = 0;
  // Moves the window and shows it on top of the others, without activating it.
  virtual void showAt(QPointF topLeft) = 0;
  // Whether the window manager keeps the window above ordinary windows, asked of it for the window
  // as it stands (and again whenever it is shown), without making the native window again.
  virtual void setStaysOnTop(bool on) = 0;
};

// Finds this process's top-level windows by title.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  // The first top-level window of this process titled `title`; nullptr when there is none.
  virtual std::unique_ptr<NativeWindow> find(const QString& title) = 0;
};

// The running application's: X11 through xcb when Qt runs on xcb, else plain Qt calls (for which
// click-through fails).
std::unique_ptr<NativeWindows> makeNativeWindows();

// The system pointer as a drag follows it: its position on the desktop in logical pixels, and
// whether the primary button is down (whichever physical button the user made primary).
class DragPointer {
 public:
  virtual ~DragPointer() = default;
  virtual QPointF position() = 0;
  virtual bool primaryDown() = 0;
};

std::unique_ptr<DragPointer> makeSystemDragPointer();

}  // namespace moxie::platform
