#include "DavivEruZiv/Services/ProcessEnvironment.h"

#include <unistd.h>

namespace ProcessEnvironment {

Environment current() {
    Environment environment;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

}  // namespace ProcessEnvironment
