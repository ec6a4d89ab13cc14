#pragma once
// A primary-button click at a screen position, sent through the X server like a user's, and a
// watch on the requests that windows send to the window manager (none runs under Xvfb here).
// Kept apart from other code: the X11 headers define macros such as None and Status.
#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace qm::test {

void click_on_screen(int x, int y);

// Counts the "maximise" state requests (_NET_WM_STATE adding MAXIMIZED_VERT) that a realised
// toplevel window sends to the root window from the moment the watch exists.
class MaximizeRequestWatch {
 public:
  explicit MaximizeRequestWatch(GtkWidget* toplevel);
  ~MaximizeRequestWatch();
  MaximizeRequestWatch(const MaximizeRequestWatch&) = delete;
  MaximizeRequestWatch& operator=(const MaximizeRequestWatch&) = delete;
  // Reads what has arrived so far and returns the running count.
  int count();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
