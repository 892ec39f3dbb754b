// Linked into every test program that draws with Qt. Qt, glib, libdbus and fontconfig are not built with
// the sanitizers: TSan sees Qt's painting and X event threads and glib's wake-up descriptors (the loop of
// Qt's D-Bus thread) without their synchronisation, and LeakSanitizer counts the font cache that fontconfig
// keeps for the whole process and the session-bus state that libdbus keeps once Qt's xcb platform used it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\nrace:libQt6XcbQpa.so\n"
         "race:libglib-2.0.so\n";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
