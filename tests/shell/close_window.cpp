// Asks the X window with the given title to close, as a window manager's close button does
// (a WM_DELETE_WINDOW client message). Exits 1 when no such window exists.
//
//   close_window <title>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Tries _NET_WM_NAME as UTF8_STRING first, then falls back to the older WM_NAME through
// XFetchName. Both comparisons are exact.
bool has_title(Display* display, Window window, const std::string& title) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    match = title == reinterpret_cast<char*>(data);
    // Both property buffers come from Xlib and are released with XFree.
    XFree(data);
  }
  if (!match) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      match = title == name;
      XFree(name);
    }
  }
  return match;
}

// Depth-first search of the window tree. It gives the first window in tree order whose title
// matches, or 0 when none does or the tree cannot be read.
Window find(Display* display, Window root, const std::string& title) {
  if (has_title(display, root, title)) return root;
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  // The loop stops at the first match, so later siblings are never searched.
  for (unsigned int i = 0; i < count && !found; ++i) found = find(display, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: close_window <title>\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("close_window: cannot open the display\n", stderr);
    return 2;
  }
  // The search starts at the default screen's root window and covers every window below it.
  Window window = find(display, DefaultRootWindow(display), argv[1]);
  if (!window) {
    XCloseDisplay(display);
    // Exit code 1 means no window had that title; 2 is kept for usage and display errors.
    return 1;
  }
  // The WM_DELETE_WINDOW protocol message: type WM_PROTOCOLS, 32-bit format, the protocol atom in
  // l[0] and a timestamp in l[1].
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // Sent straight to the window with no event mask, so the client that created the window receives
  // it.
  XSendEvent(display, window, False, NoEventMask, &event);
  // Flushes so the request leaves before the connection is closed.
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}
