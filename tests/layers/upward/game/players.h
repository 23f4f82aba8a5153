// The other half of the circle.
#pragma once
#include "settings/settings.h"
