// The shell may include everything.
#pragma once
#include "settings/settings.h"
