#pragma once

#include <pthread.h>

// Names the calling thread as profilers, `top -H` and the benchmark show it.
// Linux keeps 15 characters of it.
inline void nameThisThread(const char* name) {
#ifdef __APPLE__
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}
