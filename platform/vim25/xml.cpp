/*
 * Adds namespace handling on top of pugixml's plain qualified names. A name is split at its colon,
 * and ResolvePrefix looks up the prefix in the xmlns attributes of the element and its ancestors.
 * Is combines both steps, and Child is built on it; XsiType does the same for attributes.
 */
#include "platform/vim25/xml.h"


namespace vmledger::platform::vim25::xml {
namespace {

std::string_view PrefixOf(std::string_view qualified_name) {
  const auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? std::string_view() : qualified_name.substr(0, colon);
}

// The URI bound to `prefix` (empty: the default namespace) at `node`, searching outwards.
std::string_view ResolvePrefix(pugi::xml_node node, std::string_view prefix) {
  std::string declaration = "xmlns";
  if (!prefix.empty()) {
    declaration += ':';
    declaration += prefix;
  }
  // The innermost declaration wins, as XML scoping requires. The document node at the top is not
  // an element and is passed over.
  for (; node; node = node.parent()) {
    if (node.type() != pugi::node_element) continue;
    if (const pugi::xml_attribute a = node.attribute(declaration.c_str())) return a.value();
  }
  return {};
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again: "a<b" gives
  // "a&lt;b".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view LocalName(std::string_view qualified_name) {
  const auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

std::string_view NamespaceOf(const pugi::xml_node& element) {
  return ResolvePrefix(element, PrefixOf(element.name()));
}

bool Is(const pugi::xml_node& element, std::string_view ns, std::string_view local) {
  // An empty node is not an element and never matches. An empty `ns` matches only names in no
  // namespace, which is how SOAP's unqualified fault children are found.
  return element.type() == pugi::node_element && LocalName(element.name()) == local &&
         NamespaceOf(element) == ns;
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view ns, std::string_view local) {
  for (const pugi::xml_node child : parent.children()) {
    if (Is(child, ns, local)) return child;
  }
  return {};
}

pugi::xml_node FirstElement(const pugi::xml_node& parent) {
  // An empty parent has no children, so lookups can be chained and only the final result tested.
  for (const pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

std::string_view XsiType(const pugi::xml_node& element) {
  for (const pugi::xml_attribute a : element.attributes()) {
    const std::string_view name = a.name();
    const std::string_view prefix = PrefixOf(name);
    // Unprefixed attributes are in no namespace, whatever the default namespace is.
    if (prefix.empty() || prefix == "xmlns" || LocalName(name) != "type") continue;
    // A "type" attribute from another namespace does not end the search. The prefix inside the
    // value is dropped without being resolved.
    if (ResolvePrefix(element, prefix) == kXsiNs) return LocalName(a.value());
  }
  return {};
}

}  // namespace vmledger::platform::vim25::xml
