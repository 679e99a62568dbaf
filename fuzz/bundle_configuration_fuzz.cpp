// The installed program's divor_config.json, which a package or a person may
// have broken. Decoding answers a configuration or none and never throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)BundleRuntimeConfig::decode(std::string_view(reinterpret_cast<const char*>(data), size), "/home/participant");
    return 0;
}
