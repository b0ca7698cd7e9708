/*
 * Covers both directions of the SOAP layer: wrapping a request body in an envelope, and turning an
 * HTTP reply into either its response element or an error. The error cases fix the exact message
 * for a bad status, a fault and a malformed envelope, and check that a fault's type can be queried
 * through IsFault apart from that message. Escaping of text for XML is tested here as well.
 */
#include "platform/vim25/soap.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vim25/xml.h"

namespace vmledger::platform::vim25::soap {
namespace {

// fault_inner is inserted as finished XML and may use xsi:type, since the envelope binds that
// prefix.
std::string FaultReply(const std::string& fault_inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><soapenv:Fault>)" +
         fault_inner + "</soapenv:Fault></soapenv:Body></soapenv:Envelope>";
}

TEST(SoapEnvelope, DeclarationLineBreakAndBodyWithoutHeader) {
  // The payload must come out unchanged between the Body tags, keeping its own default namespace.
  const std::string envelope = Envelope(R"(<Logout xmlns="urn:vim25"></Logout>)");
  EXPECT_TRUE(envelope.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "));
  EXPECT_EQ(envelope.find("Header"), std::string::npos);
  EXPECT_TRUE(envelope.ends_with(R"(<soapenv:Body><Logout xmlns="urn:vim25"></Logout></soapenv:Body></soapenv:Envelope>)"));
}

TEST(SoapDecode, ErrorTexts) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;
  };
  // The 503 and 302 replies are reported by request and status line alone: the 503 body is
  // well-formed XML, yet the error says nothing of a missing Envelope. Bodies that come with 200
  // or 500 are parsed. For a fault, the text after the code is the first available of the
  // faultstring, the detail's xsi type, the detail's element name and unknown fault.
  const Case cases[] = {
      {"other status", {503, "503 Service Unavailable", "<html/>"}, R"(POST "/sdk": 503 Service Unavailable)"},
      {"redirect", {302, "302 Found", ""}, R"(POST "/sdk": 302 Found)"},
      {"fault with string",
       {500, "500 Internal Server Error",
        FaultReply("<faultcode>ServerFaultCode</faultcode><faultstring>Login failure</faultstring>"
                   R"(<detail><InvalidLoginFault xmlns="urn:vim25" xsi:type="InvalidLogin"/></detail>)")},
       "ServerFaultCode: Login failure"},
      // The detail's type is found under whatever prefix the reply binds the xsi namespace to.
      {"empty string, detail type",
       {500, "500 Internal Server Error",
        FaultReply(R"(<faultcode>ServerFaultCode</faultcode><faultstring></faultstring><detail>)"
                   R"(<NotAuthenticatedFault xmlns="urn:vim25" xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" XMLSchema-instance:type="NotAuthenticated"/></detail>)")},
       "ServerFaultCode: NotAuthenticated"},
      {"empty string, detail without type",
       {500, "500 Internal Server Error",
        FaultReply(R"(<faultcode>ServerFaultCode</faultcode><faultstring/><detail><SystemErrorFault xmlns="urn:vim25"/></detail>)")},
       "ServerFaultCode: SystemErrorFault"},
      {"empty string, no detail",
       {500, "500 Internal Server Error", FaultReply("<faultcode>ServerFaultCode</faultcode><faultstring/>")},
       "ServerFaultCode: unknown fault"},
      // A fault is a fault whatever the status it came with.
      {"fault with 200", {200, "200 OK", FaultReply("<faultcode>C</faultcode><faultstring>S</faultstring>")}, "C: S"},
      {"not XML", {200, "200 OK", "<soapenv:Envelope"},
       "malformed SOAP envelope: Error parsing start element tag"},
      {"empty body", {200, "200 OK", ""}, "malformed SOAP envelope: No document element found"},
      {"not an envelope", {200, "200 OK", "<html><body>hi</body></html>"}, "malformed SOAP envelope: no Envelope element"},
      // The right local name in the wrong namespace is not an envelope.
      {"wrong namespace", {200, "200 OK", R"(<e:Envelope xmlns:e="urn:other"><e:Body><x/></e:Body></e:Envelope>)"},
       "malformed SOAP envelope: no Envelope element"},
      {"no body", {200, "200 OK", R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"/>)"},
       "malformed SOAP envelope: no Body element"},
      {"empty Body", {500, "500 Internal Server Error",
                      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>)"},
       "malformed SOAP envelope: empty Body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The method and path appear only in the errors for an unexpected status; the fault and
    // envelope errors leave them out.
    auto decoded = Decode(c.reply, "POST", "/sdk");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

// A fault carries its detail's type, so a caller can tell a refused session from other faults.
TEST(SoapDecode, FaultsCarryTheirType) {
  struct Case {
    const char* name;
    std::string body;
    const char* type;  // nullptr: no type
  };
  // Without an xsi type, the element NotAuthenticatedFault must still match NotAuthenticated,
  // without its Fault ending. The message text differs here: it shows such an element name whole,
  // as in SystemErrorFault above. The last case repeats the first one's faultstring but has no
  // detail, so the type must not be inferred from the wording.
  const Case cases[] = {
      {"xsi type", "<faultcode>ServerFaultCode</faultcode><faultstring>The session is not authenticated.</faultstring>"
                   R"(<detail><NotAuthenticatedFault xmlns="urn:vim25" xsi:type="NotAuthenticated"/></detail>)",
       "NotAuthenticated"},
      {"element name only", R"(<faultcode>ServerFaultCode</faultcode><faultstring>x</faultstring><detail><NotAuthenticatedFault xmlns="urn:vim25"/></detail>)",
       "NotAuthenticated"},
      {"another fault", "<faultcode>ServerFaultCode</faultcode><faultstring>x</faultstring>"
                        R"(<detail><InvalidLoginFault xmlns="urn:vim25" xsi:type="InvalidLogin"/></detail>)",
       "InvalidLogin"},
      {"no detail", "<faultcode>ServerFaultCode</faultcode><faultstring>The session is not authenticated.</faultstring>",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode({500, "500 Internal Server Error", FaultReply(c.body)}, "POST", "/sdk");
    ASSERT_FALSE(decoded.ok());
    // NotAuthenticated is asked for in every case, so the other fault and the one without a type
    // also prove that it does not match too much.
    EXPECT_EQ(IsFault(decoded.error(), "NotAuthenticated"), c.type != nullptr && std::string(c.type) == "NotAuthenticated");
    // The check for null comes first because a case without a type has no name to ask for.
    if (c.type != nullptr) {
      EXPECT_TRUE(IsFault(decoded.error(), c.type));
    }
    // The type travels beside the message and must not add words to it.
    EXPECT_EQ(decoded.error().message().find("vSphere fault"), std::string::npos) << "the text stays as it was";
  }
}

TEST(SoapDecode, ResponseElementWhateverTheEnvelopePrefix) {
  // The envelope prefix is S and the response element is self-closing with a default namespace, so
  // the lookup has to go by namespace and not by the written prefix.
  const HttpReply reply{200, "200 OK",
                        R"(<?xml version="1.0"?><S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/">)"
                        R"(<S:Body><LogoutResponse xmlns="urn:vim25"/></S:Body></S:Envelope>)"};
  auto decoded = Decode(reply, "POST", "/sdk");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_TRUE(xml::Is(decoded->response(), xml::kVim25Ns, "LogoutResponse"));
}

TEST(XmlEscape, EveryMarkupCharacter) {
  // Each source character is escaped once: the ampersand of an entity just written must not be
  // escaped again, so < gives &lt; and not &amp;lt;.
  EXPECT_EQ(xml::Escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // A value that contains a closing tag must stay text and not end the element around it.
  EXPECT_EQ(xml::Escape("</password><userName>root"), "&lt;/password&gt;&lt;userName&gt;root");
}

}  // namespace
}  // namespace vmledger::platform::vim25::soap
