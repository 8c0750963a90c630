// Prints each map and unmap of the given X windows as the X server reports
// it: "map <id> <ms>" or "unmap <id> <ms>", the time on the monotonic clock
// in milliseconds (Python's time.monotonic() reads the same clock). First
// line "ready" once it listens; "state <id> map|unmap" for each window then.
// With "--close <id>" it asks that window to close as a window manager's
// close button does (WM_DELETE_WINDOW) and ends.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

int askToClose(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  XSetErrorHandler(ignoreErrors);
  if (argc == 3 && std::string_view(argv[1]) == "--close")
    return askToClose(display, static_cast<Window>(std::strtoull(argv[2], nullptr, 0)));
  std::vector<Window> windows;
  for (int i = 1; i < argc; ++i) windows.push_back(static_cast<Window>(std::strtoull(argv[i], nullptr, 0)));
  for (Window w : windows) XSelectInput(display, w, StructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  for (Window w : windows) {
    XWindowAttributes attrs{};
    const bool mapped = XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable;
    std::printf("state %lu %s\n", w, mapped ? "map" : "unmap");
  }
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    const double at = nowMs();
    if (event.type == MapNotify)
      std::printf("map %lu %.3f\n", event.xmap.window, at);
    else if (event.type == UnmapNotify)
      std::printf("unmap %lu %.3f\n", event.xunmap.window, at);
    else
      continue;
    std::fflush(stdout);
  }
}
