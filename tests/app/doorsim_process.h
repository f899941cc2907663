// The door-station simulator (tools/doorsim) as a child process: commands go
// to its standard input, its report lines come back from its standard output.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class DoorSimProcess
{
public:
    DoorSimProcess() = default;
    ~DoorSimProcess();
    DoorSimProcess(const DoorSimProcess&) = delete;
    DoorSimProcess& operator=(const DoorSimProcess&) = delete;

    // Starts the simulator with its pseudo-terminal linked at link_path (and
    // further options); true once it reports ready.
    bool Start(const std::string& link_path, const std::vector<std::string>& options = {});

    // Waits for the simulator to end by itself; its exit status, or -1.
    int Wait(int timeout_ms);

    // Runs one command; the final "OK..." or "ERR..." line, or "" on time-out.
    std::string Command(const std::string& line, int timeout_ms = 10000);

    // Waits for the next report line starting with prefix that was not taken
    // yet; "" on time-out.
    std::string Next(const std::string& prefix, int timeout_ms = 5000);

    // Every report line so far.
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    bool ReadLine(int timeout_ms);
    // The first line not yet taken that begins with one of the prefixes.
    std::string Take(const std::vector<std::string>& prefixes, int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_; // lines already returned by Next or Command
};
