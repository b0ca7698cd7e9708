/*
 * Builds errors as text plus a shared read-only copy of their cause, and recognises a kind of
 * error by comparing texts along that chain.
 */
#include "platform/error/error.h"

#include <exception>

namespace vmledger::platform {

Error Error::New(std::string message) {
  assert(!message.empty());
  return Error(std::move(message), nullptr);
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  assert(!cause.ok());
  std::string text(prefix);
  text += cause.message_;
  // The copied cause still shares its own cause by pointer, so wrapping repeatedly doesn't
  // duplicate the chain.
  return Error(std::move(text), std::make_shared<const Error>(cause));
}

Error Error::WithCause(std::string message, const Error& cause) {
  assert(!message.empty() && !cause.ok());
  return Error(std::move(message), std::make_shared<const Error>(cause));
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Without the ok() test, two successes would match through their empty texts.
    if (!e->ok() && e->message_ == target.message_) return true;
  }
  return false;
}

}  // namespace vmledger::platform
