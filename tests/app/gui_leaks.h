// Sanitizer builds of tests that open a window in their own process: what GTK, WebKitGTK,
// GStreamer and their libraries keep until the process ends is theirs, not a leak of ours.
// Each such test returns this (or more) from __lsan_default_suppressions; child processes
// read the same list from tests/data/lsan_gui.supp.
#pragma once

inline constexpr char kGuiLeakSuppressions[] =
    "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libjavascriptcoregtk-4.1.so\n"
    "leak:libwebkit2gtk-4.1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
    "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
    "leak:libcairo.so\nleak:libharfbuzz.so\nleak:libgstreamer-1.0.so\n";
