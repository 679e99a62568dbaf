// The program reaching into test support: the module check must name this line.
#include "DivorTestSupport/StrictControlPlane.h"
