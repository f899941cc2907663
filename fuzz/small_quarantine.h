// For fuzz targets whose inputs go through files: AddressSanitizer keeps
// freed memory out of use in a quarantine of 256 MB by default, so every
// stdio buffer and store image of an input lands on fresh pages and costs
// page faults. 16 MB still holds back the frees of a hundred and more inputs
// (a use after free within an input, or soon after, is still caught) and lets
// the pages be reused. Include in one source per target; the environment's
// ASAN_OPTIONS still override it.
#pragma once

extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
