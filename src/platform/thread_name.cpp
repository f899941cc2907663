#include "platform/thread_name.h"

#include <sys/prctl.h>

void plat_thread_name(const char* name)
{
    if (name != nullptr) {
        // PR_SET_NAME cuts at 15 characters where pthread_setname_np fails.
        prctl(PR_SET_NAME, name, 0, 0, 0);
    }
}
