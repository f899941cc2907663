// The device tests' stand-ins for a program that links the real data-point
// engine and LAN service (these tests, the LAN tests, benchmarks): only the
// services still to come.
#define PENDING_FAKES_REAL_DP_LAN
#include "../device/pending_fakes.cpp"

// The next file of a unity build unit does not see it.
#undef PENDING_FAKES_REAL_DP_LAN
