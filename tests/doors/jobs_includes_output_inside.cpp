// Another stage's inside is not its door.
#include "containers.h"
