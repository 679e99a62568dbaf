// Preloaded into the program under test: the one library file that
// DIVOR_TEST_UNOPENABLE_LIBRARY names fails to open as it does when an empty
// file stands in its place, wherever the program opens it from. Every other
// file opens as usual. Built with the tests only; the program itself reads no
// such variable.
#include <dlfcn.h>

#include <bit>
#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
    static const auto real = std::bit_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    const char* unopenable = std::getenv("DIVOR_TEST_UNOPENABLE_LIBRARY");
    if (file != nullptr && unopenable != nullptr && *unopenable != '\0') {
        const char* slash = std::strrchr(file, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : file, unopenable) == 0) return real("/dev/null", mode);
    }
    return real(file, mode);
}
