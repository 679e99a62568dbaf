/*
 * Turns an exception pointer into a short class name: it rethrows the object to learn its dynamic
 * type, demangles that type's name and cuts off the qualifiers.
 */
#include "DavivEruZiv/Diagnostics/ErrorTypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace {

// Only a "::" outside brackets moves the start, so "ns::Box<ns::Item>" gives "Box<ns::Item>" and
// "(anonymous namespace)::Fault" gives "Fault".
std::string unqualified(const std::string& name) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t index = 0; index < name.size(); ++index) {
        const char c = name[index];
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (depth == 0 && c == ':' && index + 1 < name.size() && name[index + 1] == ':') start = index + 2;
    }
    return name.substr(start);
}

std::string demangled(const char* mangled) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : mangled;
    // The demangler allocates with malloc; after a failure this frees null, which does nothing.
    std::free(readable);
    return name;
}

}  // namespace

namespace ErrorTypeName {

std::string of(const std::exception_ptr& error) {
    if (!error) return "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return unqualified(demangled(typeid(thrown).name()));
    } catch (...) {
        // Objects not derived from std::exception, such as a thrown int, still have a type here.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? unqualified(demangled(type->name())) : "unknown";
    }
}

}  // namespace ErrorTypeName
