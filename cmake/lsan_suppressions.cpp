// Built only into sanitizer builds (ZAVO_SANITIZE): the leak checker's default suppressions.
// The font library that GTK loads keeps its caches to the end of the process on purpose; they
// are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
