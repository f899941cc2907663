// The device tests' stand-ins for a program that links the real data-point
// engine and LAN service (these tests, the LAN tests, benchmarks): only the
// services such a program does not link.
#define UNLINKED_SERVICE_FAKES_REAL_DP_LAN
#include "../device/unlinked_service_fakes.cpp"

// The next file of a unity build unit does not see it.
#undef UNLINKED_SERVICE_FAKES_REAL_DP_LAN
