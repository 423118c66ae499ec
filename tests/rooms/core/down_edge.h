#pragma once
// A core header over the service: allowed.
#include "service/log_sink.h"
#include "core/settings/settings.h"
