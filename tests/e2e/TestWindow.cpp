// A plain X11 window for the browser tests: placed at a known position, filled with one colour,
// and reporting every mouse button and key press on standard output.
//
//   td_x11_test_window X Y WIDTH HEIGHT RRGGBB
//
// Prints "mapped X Y WIDTH HEIGHT" (its position on the root window) once it is on screen and
// painted, then "press BUTTON X Y" for each button press, with window-relative coordinates, and
// "key KEYSYM" for each key press (the key's unshifted keysym name, e.g. Control_L), followed by
// "typed KEYSYM STATE TEXT": the key's symbol as an X client reads it, the modifier state in
// hexadecimal and the character it types in UTF-8 (left out for none). The window takes the
// keyboard focus once it is mapped. A line "held" on standard input is answered with
// "held KEYS BUTTONS": the X key codes the server reports down (comma-separated, "-" for none) and
// the pointer's held button mask. Ends when standard input closes or on SIGTERM.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: td_x11_test_window X Y WIDTH HEIGHT RRGGBB\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned width = unsigned(std::atoi(argv[3])), height = unsigned(std::atoi(argv[4]));
  const unsigned long colour = std::strtoul(argv[5], nullptr, 16);

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  const int screen = DefaultScreen(d);
  // Override-redirect: no window manager moves or decorates it, so it sits exactly where asked.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = colour;  // a 24-bit TrueColor visual takes 0xRRGGBB as it is
  attributes.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  Window window = XCreateWindow(d, RootWindow(d, screen), x, y, width, height, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XStoreName(d, window, "td test window");
  // Read the keymap now, as keyboard clients do when they start (Xlib otherwise loads it at the
  // first key press, and then misses a key whose symbols changed just before).
  XkbKeycodeToKeysym(d, 38, 0, 0);
  XMapRaised(d, window);
  XFlush(d);

  bool announced = false;
  const int fd = ConnectionNumber(d);
  std::string input;  // standard input not yet split into lines
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == Expose && !announced) {
        XClearWindow(d, window);
        XSync(d, False);
        XWindowAttributes placed;
        XGetWindowAttributes(d, window, &placed);
        XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
        XSync(d, False);
        std::printf("mapped %d %d %d %d\n", placed.x, placed.y, placed.width, placed.height);
        std::fflush(stdout);
        announced = true;
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == KeyPress) {
        const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
        std::printf("key %s\n", name ? name : "?");
        KeySym keysym = NoSymbol;
        char ignored[32];
        XLookupString(&event.xkey, ignored, sizeof ignored, &keysym, nullptr);
        char text[16] = {};
        const int n = xkb_keysym_to_utf8(xkb_keysym_t(keysym), text, sizeof text);
        const char* typed = XKeysymToString(keysym);
        std::printf("typed %s %x%s%s\n", typed ? typed : "NoSymbol", event.xkey.state, n > 1 ? " " : "", n > 1 ? text : "");
        std::fflush(stdout);
      } else if (event.type == ButtonPress) {
        std::printf("press %u %d %d\n", event.xbutton.button, event.xbutton.x, event.xbutton.y);
        std::fflush(stdout);
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[64];
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;  // the test is done with it
      input.append(buffer, size_t(n));
      for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        if (input.compare(0, end, "held") != 0) continue;
        char keys[32] = {};
        XQueryKeymap(d, keys);
        std::string down;
        for (int code = 0; code < 256; ++code)
          if (keys[code / 8] & (1 << (code % 8))) down += (down.empty() ? "" : ",") + std::to_string(code);
        Window root, child;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(d, RootWindow(d, screen), &root, &child, &rx, &ry, &wx, &wy, &mask);
        std::printf("held %s %u\n", down.empty() ? "-" : down.c_str(),
                    mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask));
        std::fflush(stdout);
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;  // the server went away
  }
  XDestroyWindow(d, window);
  XCloseDisplay(d);
  return 0;
}
