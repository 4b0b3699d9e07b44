#pragma once

#include "path_runner.hpp"
#include "temp_folder.hpp"

#include <cstdint>
#include <string>

// The floors as plain programs of their own: the bare forwarder in a child
// process. The whole program is a process of its own, so a cue must cross
// from the server's process into another one and find that process's memory
// cold after an idle spell; a floor on a thread of the server's own process
// never pays that. Beside the whole program, these are the floors to judge it by.
class FloorProcesses {
public:
    explicit FloorProcesses(PathRunner& runner);

    // One run of a floor path (not the relay) in a child started for it.
    Outcome run(Path path, Transport transport, unsigned short serverPort, std::uint32_t count, Load load);

private:
    PathRunner& runner_;
    TempFolder folder_{"relay-bench-floor"};
    std::string program_;
    std::string authorityFile_;
};

// The child's side: when the arguments ask for a floor process
// (--floor-process PATH_KEY PORT [TLS_HOST AUTHORITY_FILE]), runs it until
// the server closes the connection and returns the exit status; otherwise -1.
int runFloorProcess(int argc, char** argv);
