#pragma once

#include <pthread.h>
#ifdef __APPLE__
#include <pthread/qos.h>
#endif

// Names the calling thread as profilers, `top -H` and the benchmark show it.
// Linux keeps 15 characters of it.
inline void nameThisThread(const char* name) {
#ifdef __APPLE__
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

// What a thread's work is to the scheduler. On Apple silicon the class also
// picks the cores: low classes run on the efficiency cores, which wake later.
enum class ThreadClass {
    cues,       // on the trigger path: QOS_CLASS_USER_INTERACTIVE
    recording,  // off it, yet soon: QOS_CLASS_UTILITY
};

// Gives the calling thread its class: 0, or the error the system gave. Other
// systems have no such class: nothing to do, 0.
inline int classifyThisThread([[maybe_unused]] ThreadClass threadClass) {
#ifdef __APPLE__
    return ::pthread_set_qos_class_self_np(
        threadClass == ThreadClass::cues ? QOS_CLASS_USER_INTERACTIVE : QOS_CLASS_UTILITY, 0);
#else
    return 0;
#endif
}
