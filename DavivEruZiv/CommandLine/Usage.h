#pragma once
#include <string>

namespace Usage {

// The usage text printed for --help and -h, without a trailing newline.
const std::string& text();

}  // namespace Usage
