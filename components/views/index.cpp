#include "components/views/index.h"

#include "components/core/escape.h"
#include "components/core/footer.h"
#include "components/core/header.h"

// The class names below are also the content that the style sheets are generated from
// (assets/tailwind.config.js reads them from the class attributes of this directory's sources).

namespace vmledger::components::views {
namespace {

constexpr std::string_view kDocumentStart = "<!doctype html><html lang=\"en\">";
constexpr std::string_view kBeforeBuildTime =
    "<body class=\"flex flex-col min-h-screen\"><main class=\"flex-grow\"><div>"
    "<h1 class=\"text-5xl font-bold\">Build Information</h1>"
    "<p class=\"mt-4\"><strong>Build Time:</strong> ";
constexpr std::string_view kBeforeSha1Ver = "</p><p class=\"mt-4\"><strong>SHA1 Version:</strong> ";
constexpr std::string_view kBeforeRuntimeVersion =
    "</p><p class=\"mt-4\"><strong>C++ Runtime Version:</strong> ";
constexpr std::string_view kAfterRuntimeVersion = "</p></div></main></body>";
constexpr std::string_view kDocumentEnd = "</html>";

}  // namespace

core::Component Index(std::string_view build_time, std::string_view sha1_ver,
                      std::string_view runtime_version, std::string_view style_version) {
  return [=](const platform::Context& ctx, std::string& out) -> platform::Error {
    if (platform::Error err = ctx.Err()) return err;
    out.append(kDocumentStart);
    if (platform::Error err = core::Header(style_version)(ctx, out)) return err;
    out.append(kBeforeBuildTime);
    core::AppendEscaped(out, build_time);
    out.append(kBeforeSha1Ver);
    core::AppendEscaped(out, sha1_ver);
    out.append(kBeforeRuntimeVersion);
    core::AppendEscaped(out, runtime_version);
    out.append(kAfterRuntimeVersion);
    // The footer follows the closing body tag: the page has always been laid out that way, and
    // browsers move it into the body when they build the document.
    if (platform::Error err = core::Footer()(ctx, out)) return err;
    out.append(kDocumentEnd);
    return {};
  };
}

}  // namespace vmledger::components::views
