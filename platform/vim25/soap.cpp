/*
 * Puts one serialized operation into an envelope, and turns the HTTP reply back into a response
 * element or an error. Decode looks at the status, parses the body, then steps from Envelope to
 * Body to the first element inside, handing a Fault to FaultError. The fault's type travels as the
 * cause of that error, built by FaultKind; IsFault builds the same error again and looks for it in
 * the chain.
 */
#include "platform/vim25/soap.h"

#include "platform/vim25/xml.h"

namespace vmledger::platform::vim25::soap {
namespace {

Error Malformed(std::string_view why) {
  return Error::New("malformed SOAP envelope: " + std::string(why));
}

// The detail's type name: its xsi:type, else its element name; empty without a detail.
std::string DetailType(const pugi::xml_node& fault) {
  const pugi::xml_node detail = xml::FirstElement(xml::Child(fault, "", "detail"));
  if (!detail) return {};
  // An xsi:type is used as it stands, less its prefix; the suffix rule below is for element names
  // only.
  if (const std::string_view type = xml::XsiType(detail); !type.empty()) return std::string(type);
  // A detail element named just "Fault" is left whole: cutting it would give an empty type, which
  // FaultError takes to mean no detail.
  std::string name(xml::LocalName(detail.name()));
  // Servers name the element after the type with "Fault" appended (NotAuthenticatedFault).
  if (name.ends_with("Fault") && name.size() > 5) name.resize(name.size() - 5);
  return name;
}

// SOAP 1.1 leaves faultcode, faultstring and detail unqualified.
Error FaultError(const pugi::xml_node& fault) {
  // A missing child is an empty node whose text is "", so a fault without a faultcode gives a
  // message that starts with ": ".
  const std::string code = xml::Child(fault, "", "faultcode").text().get();
  std::string text = xml::Child(fault, "", "faultstring").text().get();
  const std::string type = DetailType(fault);
  if (text.empty()) {
    const pugi::xml_node detail = xml::FirstElement(xml::Child(fault, "", "detail"));
    if (!detail) {
      text = "unknown fault";
    } else if (const std::string_view xsi = xml::XsiType(detail); !xsi.empty()) {
      text = xsi;
    } else {
      // The message keeps the full element name, while the cause has the shortened one:
      // NotAuthenticatedFault here, NotAuthenticated there.
      text = xml::LocalName(detail.name());
    }
  }
  Error error = Error::New(code + ": " + text);
  return type.empty() ? error : Error::WithCause(error.message(), FaultKind(type));
}

}  // namespace

Error FaultKind(std::string_view type) { return Error::New("vSphere fault " + std::string(type)); }

bool IsFault(const Error& error, std::string_view type) { return error.Is(FaultKind(type)); }

std::string Envelope(std::string_view operation) {
  std::string out;
  out.reserve(operation.size() + 320);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<soapenv:Envelope xmlns:soapenv=\"";
  out += xml::kSoapEnvelopeNs;
  out += "\" xmlns:xsd=\"";
  out += xml::kXsdNs;
  out += "\" xmlns:xsi=\"";
  out += xml::kXsiNs;
  out += "\"><soapenv:Body>";
  // Inserted verbatim, so texts inside the operation must already be escaped (xml::Escape).
  out += operation;
  out += "</soapenv:Body></soapenv:Envelope>";
  return out;
}

Result<Reply> Decode(const HttpReply& reply, std::string_view method, std::string_view path) {
  // SOAP 1.1 sends faults with status 500, so that body has to be parsed to learn the fault's
  // type.
  if (reply.status != 200 && reply.status != 500) {
    std::string text(method);
    text += " \"";
    text += path;
    text += "\": ";
    text += reply.status_line;
    return Error::New(std::move(text));
  }
  // On the heap because nodes are handles into the document: moving the pointer into Reply leaves
  // the response node valid.
  auto document = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed = document->load_buffer(reply.body.data(), reply.body.size());
  if (!parsed) return Malformed(parsed.description());

  const pugi::xml_node envelope = xml::FirstElement(*document);
  if (!xml::Is(envelope, xml::kSoapEnvelopeNs, "Envelope")) return Malformed("no Envelope element");
  const pugi::xml_node body = xml::Child(envelope, xml::kSoapEnvelopeNs, "Body");
  if (!body) return Malformed("no Body element");
  const pugi::xml_node response = xml::FirstElement(body);
  if (!response) return Malformed("empty Body");
  if (xml::Is(response, xml::kSoapEnvelopeNs, "Fault")) return FaultError(response);
  return Reply(std::move(document), response);
}

}  // namespace vmledger::platform::vim25::soap
