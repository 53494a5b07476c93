// The daemon keeps its devices for its whole life and never frees them: a
// capture it started may still be running when it ends, and a device's
// destructor would wait for it. LeakSanitizer is told so here, in the
// program itself, so every run of an AddressSanitizer build knows it.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:Daemon::LoadDevices\n";
}
#endif
