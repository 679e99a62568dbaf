// A benchmark may use any module and the tests' helpers: nothing here is named.
#include "DivorMacCore/tests/HostileInput.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "bench/BusyProcesses.h"
