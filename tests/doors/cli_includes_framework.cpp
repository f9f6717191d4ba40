// cli reaches the framework only through the input stage.
#include "host/avformat.h"
