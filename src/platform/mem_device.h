// Physical memory of the board's registers. On the device it is "/dev/mem"
// (read-write, synchronous); the host build gives a sparse in-memory file of
// the same address range, so register writes land there and tests read them back.
#pragma once

// A descriptor to map physical addresses from (offset = address), or -1.
// The caller closes it.
int plat_mem_open();

// Host build, for tests: while set, every open fails as a board without the
// memory device would. The device build ignores it.
void plat_mem_set_unavailable(bool unavailable);
