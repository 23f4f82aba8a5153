/* The miniaudio implementation, alone in its translation unit because it is
   slow to compile. */
#define MINIAUDIO_IMPLEMENTATION
#include "audio/miniaudio_config.h"
