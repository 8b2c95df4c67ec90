// Kept apart from the Qt sources: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>

#include <cstdlib>

bool qt_display_available() {
  const char *name = getenv("DISPLAY");
  if (!name || !*name) return false;
  Display *d = XOpenDisplay(name);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}
