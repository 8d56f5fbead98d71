// Leak reports the area's programs suppress: libx265 (the emulated video encoder's coder) keeps two
// small blocks of its own until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
