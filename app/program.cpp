#include "program.hpp"

#include "console.hpp"
#include "gui.hpp"

#include <QApplication>

int runRelay(QApplication& app) {
    const console::DrainAtExit drainConsole;  // first made, last gone: after the worker's final lines
    ConnectWindow root;
    root.show();
    // Ends when the operator has answered the close question with OK.
    const int exitCode = app.exec();
    console::printLine("Finishing main program, Byeee!");
    return exitCode;
}  // root goes here: its client waits for the worker to end
