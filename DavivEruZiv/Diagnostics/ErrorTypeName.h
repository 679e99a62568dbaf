#pragma once
// The name of a thrown object's type for a log line: the class alone, without
// namespaces or enclosing classes, and never the error's message, which may
// carry what the participant typed or what the server said.
#include <exception>
#include <string>

namespace ErrorTypeName {

// "ControlPlaneError" for a thrown ControlPlaneError; "unknown" without one.
std::string of(const std::exception_ptr& error);

}  // namespace ErrorTypeName
