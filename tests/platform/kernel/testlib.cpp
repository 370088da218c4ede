// A tiny library for the LoadLibrary tests, built twice: once to be copied
// where a test wants it, once into the test programs' own folder. Each copy
// says which it is.
#define TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))

TESTLIB_EXPORT int TESTLIB_Answer() { return 42; }
TESTLIB_EXPORT const char* TESTLIB_Where() { return TESTLIB_WHERE; }
