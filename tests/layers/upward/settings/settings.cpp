// A subsystem that reaches up into the shell.
#include "shell/host.h"
