#pragma once
// A service header that reaches up into the control room: the build must refuse it.
#include "service/log_sink.h"
#include "control/service_host.h"
