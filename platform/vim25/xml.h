#pragma once
// XML helpers for SOAP: escaping of the texts put into requests, and namespace-aware lookup in
// parsed replies. pugixml knows nothing of namespaces, and vSphere servers declare the same
// namespace under different prefixes in one reply, so elements and attributes are matched by
// namespace URI and local name, resolving prefixes through the xmlns declarations in scope.
// All functions are pure; returned views point into the node's document.

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace vmledger::platform::vim25::xml {

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kVim25Ns = "urn:vim25";

// `text` with &, <, >, " and ' replaced by their entity references.
std::string Escape(std::string_view text);

// The part of a qualified name after its prefix ("xsi:type" gives "type").
std::string_view LocalName(std::string_view qualified_name);

// The namespace URI an element's name is in; empty when none is in scope.
std::string_view NamespaceOf(const pugi::xml_node& element);

// True when the element's name is `local` in namespace `ns`.
bool Is(const pugi::xml_node& element, std::string_view ns, std::string_view local);

// The first child element named `local` in namespace `ns`; an empty node when there is none.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view ns, std::string_view local);

// The first child that is an element; an empty node when there is none.
pugi::xml_node FirstElement(const pugi::xml_node& parent);

// The local part of the element's xsi:type value ("xsd:string" gives "string"); empty when the
// element has no such attribute.
std::string_view XsiType(const pugi::xml_node& element);

}  // namespace vmledger::platform::vim25::xml
