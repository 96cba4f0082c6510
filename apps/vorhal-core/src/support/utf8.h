// The harness's UTF-8 check is the one every program shares.
#pragma once

#include "common/utf8.h"
