// The harness's operating-system error texts are the ones every program shares.
#pragma once

#include "common/os_error.h"
