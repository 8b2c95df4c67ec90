// The toolkit and the font libraries below it keep process-lifetime caches that
// the leak checker of the sanitizer build would report; our own code is not listed.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libQt6Core.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6Widgets.so\n"
         "leak:libQt6DBus.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n";
}
