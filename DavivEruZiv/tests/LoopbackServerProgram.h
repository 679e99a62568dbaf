#pragma once
// Where the build puts divor-test-control-plane. One copy for every test file
// that starts the server, as test files are compiled several to a unit.
// Apart from LoopbackControlPlaneProcess.h, which the upload benchmark
// includes without the build's folder.
#include <string>

inline std::string serverProgram() {
    return std::string(DIVOR_BINARY_DIR) + "/DivorTestSupport/divor-test-control-plane";
}
