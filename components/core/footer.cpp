/*
 * Returns a component that captures nothing: its whole output is one constant that lives as long
 * as the program, so it needs no escaping and depends on no caller's text.
 */
#include "components/core/footer.h"

#include <string_view>

namespace vmledger::components::core {
namespace {

constexpr std::string_view kFooter =
    "<footer class=\"fixed p-1 bottom-0 bg-gray-100 w-full border-t\">"
    "<div class=\"rounded-lg p-4 text-xs italic text-gray-700 text-center\">"
    "&copy; vmledger authors"
    "</div></footer>";

}  // namespace

Component Footer() {
  return [](const platform::Context& ctx, std::string& out) -> platform::Error {
    if (platform::Error err = ctx.Err()) return err;
    out.append(kFooter);
    return {};
  };
}

}  // namespace vmledger::components::core
