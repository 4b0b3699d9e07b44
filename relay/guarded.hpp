#pragma once

#include "console.hpp"

#include <exception>
#include <string>

// Runs a handler whose failure must not take down the thread that calls it
// (the worker's loop, the GUI's press): an exception is printed as an error
// and goes no further.
template <class F>
void guarded(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        console::printLine(std::string("error\n") + e.what());
    } catch (...) {
        console::printLine("error\nunknown failure");
    }
}
