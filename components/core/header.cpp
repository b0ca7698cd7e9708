#include "components/core/header.h"

#include "components/core/escape.h"

namespace vmledger::components::core {
namespace {

constexpr std::string_view kBeforeStyleSheet =
    "<head><meta charset=\"UTF-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
    "<meta name=\"description\" content=\"Hello world\">"
    "<title>Test Page</title>"
    "<script src=\"/assets/js/user@example.com\"></script>"
    "<link href=\"";
constexpr std::string_view kAfterStyleSheet = "\" rel=\"stylesheet\"></head>";

}  // namespace

Component Header(std::string_view style_version) {
  return [style_version](const platform::Context& ctx, std::string& out) -> platform::Error {
    if (platform::Error err = ctx.Err()) return err;
    out.append(kBeforeStyleSheet);
    // The escaper works byte by byte, so escaping the three parts of the address one after the
    // other writes the same bytes as escaping the joined address, without building it.
    AppendEscaped(out, "/assets/css/output@");
    AppendEscaped(out, style_version);
    AppendEscaped(out, ".css");
    out.append(kAfterStyleSheet);
    return {};
  };
}

}  // namespace vmledger::components::core
