#pragma once
// A primary-button click at a screen position, sent through the X server like a user's
// (kept apart from other code: the X11 headers define macros such as None and Status).
namespace qm::test {
void click_on_screen(int x, int y);
}
