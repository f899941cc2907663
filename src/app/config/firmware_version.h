// The firmware version of this application: written to "/etc/Fw.conf" at every
// start and carried in every order frame to the intercom controller.
#pragma once

constexpr char kDevSwVersion[] = "2.0.15";
