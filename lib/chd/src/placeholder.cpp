// Removed once the reader lands.
#include "chd.h"
