// The capture layer logs through the log manager; its tests run with it up.
#include "common/log_environment.h"
