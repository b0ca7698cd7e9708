#pragma once
// SOAP 1.1 framing of vSphere requests and decoding of their replies. Pure functions.

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::platform::vim25::soap {

// The request body: the XML declaration, a line break, and an envelope without a header whose
// Body holds `operation` (one element, already serialized, in the "urn:vim25" namespace).
std::string Envelope(std::string_view operation);

// What came back over HTTP for one request.
struct HttpReply {
  long status = 0;
  std::string status_line;  // status code and reason phrase, as in "503 Service Unavailable"
  std::string body;
};

// A decoded reply: owns the parsed document; `response()` is the operation's response element
// inside the Body, valid as long as the Reply lives.
class Reply final {
 public:
  explicit Reply(std::unique_ptr<pugi::xml_document> document, pugi::xml_node response)
      : document_(std::move(document)), response_(response) {}

  const pugi::xml_node& response() const { return response_; }

 private:
  std::unique_ptr<pugi::xml_document> document_;
  pugi::xml_node response_;
};

// The error that stands for a vSphere fault of type `type` ("NotAuthenticated", ...): the SOAP
// faults Decode returns and the faults of a missingSet carry it as their cause.
Error FaultKind(std::string_view type);

// True when `error` or one of its causes is FaultKind(type).
bool IsFault(const Error& error, std::string_view type);

// Status 200 and 500 are decoded as envelopes: a Fault gives "code: string" (the detail's type
// name, or "unknown fault", standing in for an empty string), caused by FaultKind of the detail's
// type when there is a detail; a malformed envelope an error
// starting "malformed SOAP envelope: ". Any other status gives
// `<method> "<path>": <status line>`, as in: POST "/sdk": 503 Service Unavailable.
Result<Reply> Decode(const HttpReply& reply, std::string_view method, std::string_view path);

}  // namespace vmledger::platform::vim25::soap
