// Whitewater settings, telemetry and downloads.
#include "whitewater_object_support.h"
