// A library that loads but exports neither adapter entry.
extern "C" __attribute__((visibility("default"))) int brixFakeAdapterNoEntry() { return 0; }
