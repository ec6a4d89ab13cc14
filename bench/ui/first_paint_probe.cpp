// Watches the X screen until a window has drawn a page: the rectangle is mostly light (a window
// covers the screen's black background) and holds at least `min_dark` dark pixels (text). Prints the milliseconds since it was started, then ends; prints
// "timeout" after `limit_ms`. Started together with the program under test, so both clocks
// begin at the same moment.
//
//   first_paint_probe <x> <y> <width> <height> <min_dark> <limit_ms>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: first_paint_probe <x> <y> <width> <height> <min_dark> <limit_ms>\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const long min_dark = std::atol(argv[5]);
  const long limit_ms = std::atol(argv[6]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("first_paint_probe: no display\n", stderr);
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  for (;;) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > limit_ms) {
      std::puts("timeout");
      break;
    }
    XImage* image = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap);
    long dark = 0, light = 0;
    if (image) {
      for (int row = 0; row < h; row += 1)
        for (int col = 0; col < w; col += 1) {
          const unsigned long p = XGetPixel(image, col, row);
          const unsigned sum = ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff);
          if (sum < 3 * 96) ++dark;
          else if (sum > 3 * 200) ++light;
        }
      XDestroyImage(image);
    }
    if (dark >= min_dark && light * 2 > static_cast<long>(w) * h) {
      std::printf("%.1f\n", ms);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XCloseDisplay(display);
  return 0;
}
