// Stand-ins for the services the MQTT channel calls that a test program does
// not link (data-point engine, enrolment, cloud jobs, provisioning). Each
// records its call and owns what the real service owns; the stand-ins are
// weak, so a program that links the real service gets the real one.
#pragma once

#include "device/prov/lan_pro.h"

#include <string>
#include <vector>

namespace unlinked
{

struct Call {
    std::string name;
    std::string arg; // what the call was given, as text
};

void reset();
// Notes a call of a service stand-in defined elsewhere in the tests.
void note(const std::string& name, const std::string& arg);
std::vector<Call> calls();
std::vector<Call> calls(const std::string& name);
// Waits until name was called n times in all; gives up only at the hung-run
// limit, so it never serves to show that a call did not come.
bool wait(const std::string& name, size_t n = 1);
// The result the named stand-in returns from now on (0 by default).
void set_result(const std::string& name, int result);
// Blocks freed by the stand-ins that own them (the engine's command trees,
// upgrade records), counted to show that each is freed once.
int owned_freed();
// The finish callback handed to the access-point provisioning (NULL before).
AP_NW_CFG_FINISH_CB ap_finish();

} // namespace unlinked
