#include "server/handler/handler.h"

#include <string>

#include "components/views/index.h"

namespace vmledger::server::handler {

std::shared_ptr<const std::string> RenderHomePage(std::string_view build_time, std::string_view sha1_ver,
                                                  std::string_view runtime_version) {
  auto page = std::make_shared<std::string>();
  // Under a context that is never cancelled the rendering cannot fail.
  components::views::Index(build_time, sha1_ver, runtime_version)(platform::Context::Background(), *page)
      .IgnoreError();
  return page;
}

void Handler::Home(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  // The page is complete before anything is sent, so a cancelled request leaves the response
  // untouched and the error answer can still go out in its place. A rendering checks the context
  // before it writes anything; the page rendered once gets the same check.
  platform::Error err;
  if (HomePage) {
    err = r.context.Err();
    if (!err) err = w.WriteStatic(*HomePage);
  } else {
    std::string page;
    page.reserve(1024);
    err = components::views::Index(BuildTime, SHA1Ver, RuntimeVersion)(r.context, page);
    if (!err) err = w.Write(page);
  }
  if (err) platform::http::WriteError(w, "Failed to render template", 500);
}

}  // namespace vmledger::server::handler
