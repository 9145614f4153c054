// The relation graph: weights between pairs of center ids, and its entry points.
#include "kelpvane.h"
