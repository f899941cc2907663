// The calling thread's kernel name, as per-thread tools (top -H, /proc/<pid>/task)
// show it.
#pragma once

// Names the calling thread. The kernel keeps 15 characters: a longer name is
// cut there, not refused, so every thread ends up named.
void plat_thread_name(const char* name);
