/*
 * Walks the objects loaded in the process and hands the caller's descriptor and callback to each
 * sanitizer runtime found among them. sendTo puts both in a Search on its own stack, and
 * dl_iterate_phdr passes that to tellRuntime for one object after another. The list of runtimes
 * told carries over between those calls, so one reached through two handles is told once.
 */
#include "DivorMacCore/Foundation/SanitizerReports.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace {

using SetReportDescriptor = void (*)(void*);
using SetDeathCallback = void (*)(void (*)());

struct Search {
    int descriptor;
    void (*beforeDeath)();
    // The runtimes told so far, by their function: the program's own handle
    // finds the first runtime again.
    std::array<SetReportDescriptor, 8> told{};
    std::size_t count = 0;
};

int tellRuntime(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    // RTLD_NOLOAD yields a handle only for what is already loaded, so the walk itself loads
    // nothing.
    void* const handle = ::dlopen(program ? nullptr : info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    // Looked up in this object first: each runtime answers with its own.
    void* const setReport = ::dlsym(handle, "__sanitizer_set_report_fd");
    void* const setDeath = ::dlsym(handle, "__sanitizer_set_death_callback");
    ::dlclose(handle);
    if (setReport == nullptr) return 0;
    const auto report = std::bit_cast<SetReportDescriptor>(setReport);
    const auto toldEnd = search.told.begin() + static_cast<std::ptrdiff_t>(search.count);
    // Returning 0 keeps dl_iterate_phdr going; another value would end the walk.
    if (std::find(search.told.begin(), toldEnd, report) != toldEnd || search.count == search.told.size()) return 0;
    // Numbers from 3 up, so the copy cannot take the place of a closed standard stream.
    const int copy = ::fcntl(search.descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) return 0;
    search.told[search.count++] = report;
    report(std::bit_cast<void*>(static_cast<std::uintptr_t>(copy)));
    if (setDeath != nullptr) std::bit_cast<SetDeathCallback>(setDeath)(search.beforeDeath);
    return 0;
}

}  // namespace

namespace SanitizerReports {

void sendTo(int descriptor, void (*beforeDeath)()) {
    Search search{descriptor, beforeDeath};
    ::dl_iterate_phdr(tellRuntime, &search);
}

}  // namespace SanitizerReports
