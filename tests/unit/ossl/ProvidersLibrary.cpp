// A library that loads the providers, as a component or an adapter does.
#include "platform/ossl/Providers.h"

extern "C" __attribute__((visibility("default"))) int brixTestLoadProviders() {
  return brix::ossl::init() ? 1 : 0;
}
