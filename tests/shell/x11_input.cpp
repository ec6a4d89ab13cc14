/*
 * Sends synthetic clicks through XTest and counts maximise-state requests that a GTK toplevel
 * sends to the root window. MaximizeRequestWatch opens its own X connection and watches the root
 * window's substructure, because such client messages are sent there. Only requests sent after the
 * constructor returns are counted; count() drains what has arrived and keeps a running total.
 */
#include "x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace qm::test {

void click_on_screen(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Screen -1 means the current screen. The pointer moves first, so press and release land at x,
  // y.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // Sends the fake events to the server now instead of waiting for the next flush.
  XFlush(display);
}

struct MaximizeRequestWatch::Impl {
  Display* display = nullptr;
  Window window = 0;
  Atom state = 0;
  Atom maximized = 0;
  int seen = 0;
};

MaximizeRequestWatch::MaximizeRequestWatch(GtkWidget* toplevel) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  // Without a display the watch does nothing, and count() reports -1.
  if (!impl_->display) return;
  impl_->window = gdk_x11_window_get_xid(gtk_widget_get_window(toplevel));
  impl_->state = XInternAtom(impl_->display, "_NET_WM_STATE", False);
  impl_->maximized = XInternAtom(impl_->display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  // Such requests go to the root window for whoever watches its substructure.
  XSelectInput(impl_->display, DefaultRootWindow(impl_->display), SubstructureNotifyMask);
  // The sync makes the root-window selection take effect before the constructor returns.
  XSync(impl_->display, False);
}

MaximizeRequestWatch::~MaximizeRequestWatch() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

int MaximizeRequestWatch::count() {
  if (!impl_->display) return -1;
  // The sync ensures that requests sent before this call have been queued on this connection.
  XSync(impl_->display, False);
  while (XPending(impl_->display) > 0) {
    XEvent event;
    XNextEvent(impl_->display, &event);
    const XClientMessageEvent& message = event.xclient;
    // Counts only ClientMessages for this window whose first datum is 1, the add action of
    // _NET_WM_STATE, and whose first property is the vertical maximise atom.
    if (event.type == ClientMessage && message.window == impl_->window && message.message_type == impl_->state &&
        message.data.l[0] == 1 && static_cast<Atom>(message.data.l[1]) == impl_->maximized) {
      ++impl_->seen;
    }
  }
  return impl_->seen;
}

}  // namespace qm::test
