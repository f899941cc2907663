// The application runs with the log manager up; so do its tests.
#include "common/log_environment.h"
