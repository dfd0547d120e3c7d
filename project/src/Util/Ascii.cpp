#include "Util/Ascii.h"
