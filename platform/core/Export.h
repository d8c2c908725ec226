#pragma once
// Symbols of libbrix_platform.so that other modules call. Everything else in
// the project is built with hidden visibility.
#define BRIX_API __attribute__((visibility("default")))
