#pragma once
// The process's environment as one value, read where a service is made and
// handed in from there, so that no class reads variables on its own. Only the
// variables of `variables()` are ever read: the usage text prints that list,
// and a test holds every lookup in the program's sources to it.
#include <map>
#include <string>
#include <vector>

namespace ProcessEnvironment {

using Environment = std::map<std::string, std::string>;

// One variable the program reads, as the usage text shows it.
struct Variable {
    std::string name;
    // What the usage text writes after "=" ("=1", "=<path>"); empty for the
    // system's own variables.
    std::string value;
    // What it changes, one line of the usage text each.
    std::vector<std::string> meaning;
};

// Every variable the program reads, in the usage text's order.
const std::vector<Variable>& variables();

// The variables of `variables()` that this process has at the moment of the
// call; no other.
Environment current();

}  // namespace ProcessEnvironment
