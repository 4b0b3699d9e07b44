#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property stops the fuzzer like a crash does, naming the property.
inline void fuzzCheck(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}
