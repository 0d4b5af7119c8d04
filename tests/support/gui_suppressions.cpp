// Leaks the sanitizer build must not report for interface tests: fontconfig
// keeps its caches for the life of the process (Qt never calls FcFini).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
