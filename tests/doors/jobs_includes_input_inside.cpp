// The plugin's conventions are the input stage's own.
#include "plugin_conventions.h"
