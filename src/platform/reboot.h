// Reboot of the device. On the host the process ends with the exit code of
// the setting "platform.reboot_exit_code" (default 100, which a supervisor
// may take as "start again") after flushing every output stream. A test may
// install a catcher that is called instead and returns.
#pragma once

using PlatRebootCatcher = void (*)();

void plat_reboot();
// nullptr removes the catcher.
void plat_reboot_set_catcher(PlatRebootCatcher catcher);
