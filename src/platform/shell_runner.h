// Shell tools of the board (ifconfig, udhcpc, hostapd, mount, ...) run through
// this one runner, always from an argument vector: no shell ever parses a
// command line built from data. On the device the program runs. The host build
// never runs a host tool: it records the command and answers with the output
// scripted for exactly that vector, so nothing on the host is reconfigured and
// tests can read what ran.
#pragma once

#include <string>
#include <vector>

typedef std::vector<std::string> PLAT_ARGV;

// Runs argv (argv[0] is the program). Its standard output goes to *output when
// output is not null. Returns the exit status (0 to 255), or -1 when the command
// could not run (empty vector, spawn failure, ended by a signal).
int plat_shell_run(const PLAT_ARGV& argv, std::string* output = nullptr);

// Starts argv in the background (a daemon, the "&" of a shell line) without
// waiting for it. 0, or -1 when it could not start. The host build records it
// like plat_shell_run and answers with the scripted status.
int plat_shell_spawn(const PLAT_ARGV& argv);

// Host answer for exactly this vector: the output and exit status it gives.
// A command without a scripted answer prints nothing and exits with 0.
void plat_shell_script(const PLAT_ARGV& argv, const std::string& output, int status = 0);

// The vector as one line for the log: its words joined by single spaces.
std::string plat_shell_text(const PLAT_ARGV& argv);

// The commands run so far, oldest first (the last 256 are kept).
std::vector<PLAT_ARGV> plat_shell_history();

// Forgets the recorded commands and the scripted answers (the allowed
// programs stay).
void plat_shell_reset();

// Host build, for tests only: the programs named here (argv[0] exactly, e.g.
// "mkfs.vfat") really run, still from their argument vector and still
// recorded; every other command stays recorded and scripted. The list
// replaces the previous one; an empty list (the default) runs nothing. The
// device build runs every command and ignores the list.
void plat_shell_allow(const std::vector<std::string>& names);
