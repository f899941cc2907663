// A recording stand-in for the camera SDK as the application calls it: the
// start, time, reports, the doorbell notification, SD storage, AI detection,
// the capability list and the transfer module's and engine's stop. Each call
// is journalled in order (also appended to the file named by
// RAVU_SDK_DOUBLE_LOG, for a test that runs the program); reports are kept as
// (id, type, value text). The start raises a status sequence ("12,7" by
// default, or RAVU_SDK_DOUBLE_STATUS, or set_status_sequence) through the
// registered status callback on a thread of its own. The ring buffer and
// G.711 stay the real ones.
#pragma once

#include "media/facade/ravu_ipc_sdk.h"

#include <string>
#include <tuple>
#include <vector>

namespace sdkdouble
{

struct Report {
    int id;
    int type;
    std::string value;
};

void reset();
// Adds an entry to the journal (a test's own recorders keep one order with
// the SDK calls).
void note(const std::string& what);
std::vector<std::string> journal();
// Index of the first journal entry starting with prefix, or -1.
int index_of(const std::string& prefix);
std::vector<Report> reports();
// The start record the application handed over (zero before).
RAVU_IPC_ENV_VAR_S env();
// Codes raised after ravu_ipc_start_sdk, "" for none.
void set_status_sequence(const std::string& codes);
// Waits for the status thread to finish raising.
void join_status_thread();
// The time the forced sync answers (0: fails with -1).
void set_service_time(long utc, int zone);

} // namespace sdkdouble
