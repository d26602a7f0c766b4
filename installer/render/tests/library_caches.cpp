// Under LeakSanitizer (the asan preset): fontconfig, pango's font threads,
// the accessibility bridge and D-Bus keep their caches and connections for the
// life of the process on purpose. Only allocations made below these libraries
// are excused; ours are still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n";
}
