#pragma once

#include <string>

struct BenchOptions {
    unsigned rounds = 3;            // each path runs this often, alternately
    unsigned triggers = 10000;      // per latency figure of a round
    unsigned segment = 2000;        // paced triggers per turn of a path
    double rate = 1000;             // triggers a second of the paced runs
    unsigned burst = 100000;        // triggers of a throughput run
    bool preparedBurst = true;      // bursts rendered ahead by the server (--burst-source prepared), or live
    unsigned idleSeconds = 60;      // the whole program's idle spell
    unsigned startupLaunches = 5;   // launches timed to the window shown
    unsigned connects = 50;         // per path, scheme and kind of connect (first, later); 0: none
    std::string program;            // the window probe; empty: no whole-program part
    std::string consoleFile;        // where the relay's console goes
    bool keepConsole = false;       // true when named: a temporary one is removed at the end
    std::string paths = "relay,floor_required_work,floor_socket_per_trigger,floor_reused_socket";  // which paths run
    bool latency = true, throughput = true;  // which parts run (the whole program: see program)
    std::string transports = "ws,wss";       // the relay core's runs go over each; the whole program's
                                             // single cues too, its other figures over ws
    bool footprint = true;          // the whole program's startup, 1,000/s latency, bursts, memory, idle
    bool cues = true;               // single cues, as a show sends them, for every path and the program
    unsigned cueCount = 100;        // per path and round
    double cueRate = 10;            // cues a second: the relay idles between them
};

// False with the reason when the arguments are not understood. A bare run
// takes the figures of the full benchmark; --quick makes a smoke run of it.
bool parseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& problem);
const char* benchUsage();

// This program's own file, for starting parts of it as processes of their own;
// empty when it cannot be found.
std::string thisProgramPath();
