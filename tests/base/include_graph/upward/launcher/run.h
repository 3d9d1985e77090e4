#pragma once
#include "archive/reader.h"
