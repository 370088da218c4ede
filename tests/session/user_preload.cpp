// A library that stands for a user's own LD_PRELOAD entry: it does nothing
// but be loaded.
extern "C" __attribute__((visibility("default"))) int SessionUserPreloadMarker() { return 1; }
