#pragma once
// An archive header that reaches up to the launcher.
#include "launcher/run.h"
