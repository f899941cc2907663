// slice_tool's JSON report read back in the tests.
#pragma once

#include <cJSON.h>

#include <string>
#include <vector>

namespace sdtest
{

// One slice of an event as the report lists it: its number, its record count, the type of its
// first record (-1 when the report gives no number there) and its "tail_bytes".
struct SliceRep {
    int number = 0;
    int records = 0;
    int first_type = -1;
    int tail = 0;
};

// One event of the report. `video` counts both kinds of video record, so it is at least `i_frames`
// whenever both counts are present.
struct EventRep {
    std::string name;
    std::string path;
    long start = 0;
    int length = 0;
    long next_start = 0;
    int video = 0;
    int i_frames = 0;
    int audio = 0;
    bool monotonic = false;
    int damaged = 0;
    long long first_ts = 0;
    long long last_ts = 0;
    int info_type = -1;
    bool info_readable = false; // ".info" there and parsed
    std::vector<SliceRep> slices;
    std::vector<std::string> errors; // stray files
};

// Reads an integer field; -1 when the key is absent or not a number. cJSON returns null for a
// lookup on a null object, so a missing parent object also gives -1.
inline int num(const cJSON* o, const char* k)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valueint : -1;
}

// Reads a number as a double. Second and millisecond timestamps go through here, since a double
// holds them exactly where an int cannot.
inline double dnum(const cJSON* o, const char* k)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// Turns the report text into EventReps. Text that does not parse gives an empty list, with nothing
// added to `errors`. Every string is copied into a std::string before cJSON_Delete frees the tree.
inline std::vector<EventRep> parse_check(const std::string& text, std::vector<std::string>* errors = nullptr)
{
    std::vector<EventRep> out;
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        return out;
    }
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(root, "events"))
    {
        EventRep r;
        r.name = cJSON_GetObjectItem(e, "name")->valuestring;
        r.path = cJSON_GetObjectItem(e, "path")->valuestring;
        r.start = static_cast<long>(dnum(e, "start"));
        r.length = num(e, "length");
        r.next_start = static_cast<long>(dnum(e, "next_start"));
        const cJSON* c = cJSON_GetObjectItem(e, "counts");
        r.i_frames = num(c, "1");
        // The report counts records per type key: the key "0" count plus the key "1" count gives
        // all video records.
        r.video = num(c, "0") + r.i_frames;
        r.audio = num(c, "3");
        r.monotonic = cJSON_IsTrue(cJSON_GetObjectItem(e, "ts_monotonic"));
        r.damaged = num(e, "damaged_tail_bytes");
        r.first_ts = static_cast<long long>(dnum(e, "first_ts"));
        r.last_ts = static_cast<long long>(dnum(e, "last_ts"));
        r.info_type = num(cJSON_GetObjectItem(e, "info"), "type");
        // A missing "info" object reads as not readable, because cJSON_IsTrue is false for a null
        // item.
        r.info_readable = cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "info"), "readable"));
        const cJSON* s = nullptr;
        cJSON_ArrayForEach(s, cJSON_GetObjectItem(e, "slices"))
        {
            const cJSON* ft = cJSON_GetObjectItem(s, "first_type");
            r.slices.push_back({num(s, "number"), num(s, "records"), cJSON_IsNumber(ft) ? ft->valueint : -1,
                                num(s, "tail_bytes")});
        }
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, cJSON_GetObjectItem(e, "errors"))
        {
            r.errors.push_back(m->valuestring);
        }
        out.push_back(r);
    }
    // Report-wide errors, outside any event, are collected only when the caller asks for them.
    if (errors != nullptr) {
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, cJSON_GetObjectItem(root, "errors"))
        {
            errors->push_back(m->valuestring);
        }
    }
    cJSON_Delete(root);
    return out;
}

} // namespace sdtest
