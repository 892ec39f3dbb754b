#pragma once

// Include once, in a test program that draws with Qt. Qt and fontconfig are not built with the
// sanitizers: TSan sees Qt's own painting threads without their synchronisation, and LeakSanitizer counts
// the font cache that fontconfig keeps for the whole process.
extern "C" const char* __tsan_default_suppressions() { return "race:libQt6Core.so\nrace:libQt6Gui.so\n"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
