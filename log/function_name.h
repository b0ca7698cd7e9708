#pragma once
// The fully qualified name of a function from the compiler's pretty form of it:
// "void a::B::f(int) const" gives "a::B::f", "int main()" gives "main". Forms it does not
// recognise (lambdas, "a::f()::<lambda()>") come back as they are. Pure; thread-safe.

#include <string_view>

namespace vmledger::log {

// The result is a view into `pretty`.
std::string_view QualifiedFunctionName(std::string_view pretty);

}  // namespace vmledger::log
