/*
 * Builds each request body as text, wraps it with soap::Envelope, sends it through the Transport
 * and turns the reply into an Error or a decoded record. Connect() comes first: it alone makes a
 * Client, and the service content it reads supplies the session manager and property collector
 * that later operations address as _this. The append helpers escape values but write element names
 * as they are given, so names must be literals from the code.
 */
#include "platform/vim25/client.h"

#include <string>

#include "platform/vim25/mo.h"
#include "platform/vim25/soap.h"
#include "platform/vim25/xml.h"

namespace vmledger::platform::vim25 {
namespace {

// An empty serverGuid leaves its attribute out entirely. Type "Folder" with value "group-v3" gives
// one type attribute and the text group-v3.
void AppendReference(std::string& out, std::string_view element, const ManagedObjectReference& ref) {
  out += '<';
  out += element;
  out += " type=\"";
  out += xml::Escape(ref.type);
  out += '"';
  if (!ref.serverGuid.empty()) {
    out += " serverGuid=\"";
    out += xml::Escape(ref.serverGuid);
    out += '"';
  }
  out += '>';
  out += xml::Escape(ref.value);
  out += "</";
  out += element;
  out += '>';
}

// Escaping keeps a password or token holding an ampersand or angle bracket from breaking the
// request. Empty text still yields the element, so an empty password is sent as one.
void AppendText(std::string& out, std::string_view element, std::string_view text) {
  out += '<';
  out += element;
  out += '>';
  out += xml::Escape(text);
  out += "</";
  out += element;
  out += '>';
}

// The children follow the schema's sequence: type, all, pathSet. When `all` is false its element
// is omitted, and the paths alone select the properties.
void AppendPropertySpec(std::string& out, const PropertySpec& property_spec) {
  out += "<propSet>";
  AppendText(out, "type", property_spec.type);
  if (property_spec.all) out += "<all>true</all>";
  for (const std::string& path : property_spec.pathSet) AppendText(out, "pathSet", path);
  out += "</propSet>";
}

void AppendObjectSpec(std::string& out, const ManagedObjectReference& obj) {
  out += "<objectSet>";
  AppendReference(out, "obj", obj);
  out += "<skip>false</skip></objectSet>";
}

// "<Name xmlns="urn:vim25"><_this ...>...</_this>" + arguments + "</Name>".
std::string Operation(std::string_view name, const ManagedObjectReference& self, std::string_view arguments) {
  // `arguments` is inserted verbatim, so it must already be well-formed, escaped XML; an empty
  // string means an operation without parameters.
  std::string out = "<";
  out += name;
  out += " xmlns=\"";
  out += xml::kVim25Ns;
  out += "\">";
  AppendReference(out, "_this", self);
  out += arguments;
  out += "</";
  out += name;
  out += '>';
  return out;
}

// Decoding allocates as the reply asks: a reply too large for memory fails its call only.
template <class Decode>
auto Decoded(Decode decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (...) {
    // The text is taken inside the handler, while the exception is still current. The decoder's
    // return type must be constructible from an Error for this return to compile.
    return Error::New("decoding the reply: " + CurrentExceptionText());
  }
}

// The fixed reference of the service's root object. It is known before any reply, which lets
// Connect() send its first request without service content.
const ManagedObjectReference kServiceInstance{.type = "ServiceInstance", .value = "ServiceInstance", .serverGuid = ""};

}  // namespace

Client::Client(std::unique_ptr<Transport> transport, ServiceContent content)
    : transport_(std::move(transport)), service_content_(std::move(content)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx, TransportOptions options) {
  auto transport = Transport::New(std::move(options));
  if (!transport) return transport.error();
  // This goes to the transport directly because Call() needs a Client, which cannot exist until
  // the content has been decoded.
  auto reply = (*transport)->RoundTrip(ctx, soap::Envelope(Operation("RetrieveServiceContent", kServiceInstance, "")));
  if (!reply) return reply.error();
  auto content = Decoded([&] { return DecodeServiceContent(reply->response()); });
  if (!content) return content.error();
  // The constructor is private, out of reach of std::make_unique. The transport that made the
  // first exchange moves in, so its connection and cookies carry on into Login().
  return std::unique_ptr<Client>(new Client(std::move(*transport), std::move(*content)));
}

Result<soap::Reply> Client::Call(const Context& ctx, const std::string& operation, bool close_after) {
  return transport_->RoundTrip(ctx, soap::Envelope(operation), close_after);
}

Error Client::Login(const Context& ctx, std::string_view user_name, std::string_view password,
                    std::string_view locale) {
  // The session manager is optional in the content; this check must precede the dereference below.
  if (!service_content_.sessionManager) return Error::New("the service content names no session manager");
  std::string arguments;
  AppendText(arguments, "userName", user_name);
  AppendText(arguments, "password", password);
  AppendText(arguments, "locale", locale);
  auto reply = Call(ctx, Operation("Login", *service_content_.sessionManager, arguments));
  // Only the outcome of the exchange counts. The returned session record is dropped, since the
  // cookie held by the transport is what later requests need.
  return reply ? Error() : reply.error();
}

Result<RetrieveResult> Client::RetrievePropertiesEx(const Context& ctx, const ManagedObjectReference& obj,
                                                    const PropertySpec& property_spec) {
  std::string arguments = "<specSet>";
  AppendPropertySpec(arguments, property_spec);
  AppendObjectSpec(arguments, obj);
  arguments += "</specSet><options></options>";
  // No check is needed for the collector: decoding the service content fails without one, so a
  // connected Client has it.
  auto reply = Call(ctx, Operation("RetrievePropertiesEx", service_content_.propertyCollector, arguments));
  if (!reply) return reply.error();
  return DecodeRetrieveResult(reply->response());
}

Result<RetrieveResult> Client::RetrievePropertiesEx(const Context& ctx, const std::vector<ManagedObjectReference>& objs,
                                                    const PropertySpec& property_spec, bool report_missing) {
  std::string arguments = "<specSet>";
  AppendPropertySpec(arguments, property_spec);
  // The single propSet above applies to each object in this filter, hence the rule that they share
  // one type.
  for (const ManagedObjectReference& obj : objs) AppendObjectSpec(arguments, obj);
  // The flag belongs to the filter specification and follows its object sets, so it is appended
  // before specSet closes.
  if (report_missing) arguments += "<reportMissingObjectsInResults>true</reportMissingObjectsInResults>";
  arguments += "</specSet><options></options>";
  auto reply = Call(ctx, Operation("RetrievePropertiesEx", service_content_.propertyCollector, arguments));
  if (!reply) return reply.error();
  return Decoded([&] { return DecodeRetrieveResult(reply->response()); });
}

// The token comes from the previous reply and must be used on the same session; it is sent back
// unchanged apart from escaping.
Result<RetrieveResult> Client::ContinueRetrievePropertiesEx(const Context& ctx, std::string_view token) {
  std::string arguments;
  AppendText(arguments, "token", token);
  auto reply = Call(ctx, Operation("ContinueRetrievePropertiesEx", service_content_.propertyCollector, arguments));
  if (!reply) return reply.error();
  return Decoded([&] { return DecodeRetrieveResult(reply->response()); });
}

Error Client::Logout(const Context& ctx) {
  if (!service_content_.sessionManager) return Error::New("the service content names no session manager");
  auto reply = Call(ctx, Operation("Logout", *service_content_.sessionManager, ""), /*close_after=*/true);
  return reply ? Error() : reply.error();
}

}  // namespace vmledger::platform::vim25
