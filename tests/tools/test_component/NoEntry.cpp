// A loadable library without DllGetClassObject, for the error paths of class
// creation.
extern "C" __attribute__((visibility("default"))) int brixTestNoEntry() { return 0; }
