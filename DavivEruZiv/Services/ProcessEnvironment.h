#pragma once
// The process's environment as one value, read where a service is made and
// handed in from there, so that no class reads variables on its own.
#include <map>
#include <string>

namespace ProcessEnvironment {

using Environment = std::map<std::string, std::string>;

// Every variable of this process at the moment of the call.
Environment current();

}  // namespace ProcessEnvironment
