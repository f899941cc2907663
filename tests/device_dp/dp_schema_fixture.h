// The schema of the engine's tests and fuzz target: a data point of each
// kind (bool; value 0..10, read-only; string of maxlen 8 with a trigger; enum
// with "stat"; bitmap; raw; file; bool of mode 1).
#pragma once

inline constexpr const char* kDpSchemaFixture =
    R"({"id":1,"mode":"rw","property":{"type":"bool"}})"
    R"({"id":2,"mode":"ro","property":{"type":"value","min":0,"max":10,"scale":0,"step":1}})"
    R"({"id":3,"mode":"rw","trigger":"direct","property":{"type":"string","maxlen":8}})"
    R"({"id":4,"mode":"rw","stat":"total","property":{"type":"enum","range":["lo","hi"]}})"
    R"({"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":3}})"
    R"({"id":6,"mode":"rw","type":"raw"})"
    R"({"id":7,"mode":"rw","type":"file"})"
    R"({"id":8,"mode":"wr","property":{"type":"bool"}})";
