#include "server/handler/handler.h"

#include <string>

#include "components/views/index.h"

namespace vmledger::server::handler {

void Handler::Home(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  // The page is rendered whole before anything is sent, so a cancelled rendering leaves the
  // response untouched and the error answer can still go out in its place.
  std::string page;
  page.reserve(1024);
  platform::Error err =
      components::views::Index(BuildTime, SHA1Ver, RuntimeVersion)(r.context, page);
  if (!err) err = w.Write(page);
  if (err) platform::http::WriteError(w, "Failed to render template", 500);
}

}  // namespace vmledger::server::handler
