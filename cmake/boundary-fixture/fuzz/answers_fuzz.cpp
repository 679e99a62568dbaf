// A fuzz target that borrows a test helper: the check must name this line.
#include "DivorMacCore/tests/HostileInput.h"
#include "FuzzInput.h"
