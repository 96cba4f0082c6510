// Forwards to the shared header, which connector-sandbox and connector-trace use too.
#pragma once

#include "common/expected.h"
