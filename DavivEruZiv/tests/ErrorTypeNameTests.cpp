// Log lines name a failure by its class alone: no namespace, no enclosing
// class, and never the message.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "DavivEruZiv/Diagnostics/ErrorTypeName.h"

namespace outer {
struct Holder {
    struct NestedError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
};
template <class T>
struct Templated : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace outer

TEST(ErrorTypeName, NamesTheClassAloneAndNeverTheMessage) {
    EXPECT_EQ(ErrorTypeName::of(std::make_exception_ptr(std::invalid_argument("secret@example.org"))),
              "invalid_argument");
    EXPECT_EQ(ErrorTypeName::of(std::make_exception_ptr(outer::Holder::NestedError("token"))), "NestedError");
    EXPECT_EQ(ErrorTypeName::of(std::make_exception_ptr(outer::Templated<outer::Holder>("x"))),
              "Templated<outer::Holder>");
    EXPECT_EQ(ErrorTypeName::of(std::make_exception_ptr(42)), "int");
    EXPECT_EQ(ErrorTypeName::of(nullptr), "unknown");
}
