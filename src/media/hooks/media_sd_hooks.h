// What the SD-card services ask of the application about the card: declared
// with the rest of the application's calls.
#pragma once

#include "media/hooks/media_app_hooks.h"
