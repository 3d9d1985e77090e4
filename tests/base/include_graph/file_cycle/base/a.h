#pragma once
// Two headers of one folder that include each other.
#include "base/b.h"
