/*
 * Decodes an XML event into EventData and CarriedValues. The document is parsed with its
 * references left as written and refused if it has a document type declaration; then ReadEvent
 * walks the children of the root element. ForEachChild matches the names and hands each known
 * child to a reader for its type, and nested elements go through the same walk. All readers get
 * their text through TextOf, which resolves references, and the first error ends the decoding with
 * the path that Where has built up.
 */
#include "server/models/event_xml.h"

#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/json/decode.h"
#include "platform/json/utf8.h"

namespace vmledger::server::models {
namespace {

using platform::Error;

// Drops a namespace prefix without looking at its namespace: "vim25:vm" and "vm" are the same name
// here.
std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Where an element stands, for error texts: "data.vm.vm".
struct Where {
  std::string path;
  Where Child(std::string_view name) const { return Where{path + "." + std::string(name)}; }
};

// The text of a reference "&...;" at the start of `s` (its length in `taken`), or an error for
// every reference that is not predefined or a character reference.
platform::Result<std::string> Reference(std::string_view s, std::size_t& taken, const Where& at) {
  // Takes the first ";" however far away it is, so in "a & b; c" the name is " b", which is then
  // refused as an unknown entity.
  const std::size_t end = s.find(';');
  if (end == std::string_view::npos) return Error::New(at.path + ": \"&\" that begins no reference");
  const std::string_view name = s.substr(1, end - 1);
  // Counts the "&" and the ";" too, so the caller can step over the whole reference: 4 for "&lt;".
  taken = end + 1;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPredefined{
      {{"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}}};
  for (const auto& [entity, text] : kPredefined) {
    if (name == entity) return std::string(text);
  }
  if (!name.starts_with('#')) {
    return Error::New(at.path + ": entity reference \"&" + std::string(name) +
                      ";\" refused: only the predefined entities and character references are read");
  }
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  std::uint32_t code = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
  // Zero, the surrogates D800 to DFFF and values above 10FFFF are not characters XML can carry. A
  // failed conversion leaves code at 0 and is caught here as well.
  const bool scalar = code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  // The whole text must be digits of the base: "&#x41;" gives 65, while "&#;", "&#12a;" and a
  // number too large for 32 bits are errors.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || !scalar) {
    return Error::New(at.path + ": not a character reference: \"&" + std::string(name) + ";\"");
  }
  std::string out;
  platform::json::AppendRune(out, static_cast<char32_t>(code));
  return out;
}

// The document is parsed without expanding references, so that each one is checked here.
platform::Result<std::string> Unescape(std::string_view raw, const Where& at) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    std::size_t taken = 0;
    auto text = Reference(raw.substr(i), taken, at);
    if (!text.ok()) return text.error();
    // The replacement is not scanned again, so "&amp;lt;" yields the text "&lt;" and not "<".
    out += *text;
    i += taken;
  }
  return out;
}

// The element's character data: its text and CDATA children in order.
platform::Result<std::string> TextOf(const pugi::xml_node& element, const Where& at) {
  std::string out;
  for (const pugi::xml_node& child : element.children()) {
    // In CDATA an "&" is an ordinary character, so this text must not pass through Unescape. Text
    // inside nested elements is not collected.
    if (child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_pcdata) {
      auto text = Unescape(child.value(), at);
      if (!text.ok()) return text.error();
      out += *text;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Keeps the surrounding white space of the text, unlike the readers of numbers, booleans, dates
// and references, which trim it.
Error ReadText(const pugi::xml_node& e, const Where& at, std::string& out) {
  auto text = TextOf(e, at);
  if (!text.ok()) return text.error();
  out = std::move(*text);
  return {};
}

Error ReadInt(const pugi::xml_node& e, const Where& at, std::int64_t& out) {
  auto text = TextOf(e, at);
  if (!text.ok()) return text.error();
  const std::string_view digits = TrimSpace(*text);
  std::int64_t value = 0;
  // from_chars takes a leading "-" but no "+", and reports a value beyond 64 bits as an error.
  // Comparing ptr with the end refuses trailing characters, as in "12x".
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Error::New(at.path + ": not a whole number: \"" + *text + "\"");
  }
  out = value;
  return {};
}

Error ReadBool(const pugi::xml_node& e, const Where& at, bool& out) {
  auto text = TextOf(e, at);
  if (!text.ok()) return text.error();
  const std::string_view value = TrimSpace(*text);
  // These four spellings are the ones XML Schema gives a boolean; the match is exact, so "True" is
  // an error.
  if (value == "true" || value == "1") {
    out = true;
  } else if (value == "false" || value == "0") {
    out = false;
  } else {
    return Error::New(at.path + ": not a boolean: \"" + *text + "\"");
  }
  return {};
}

Error ReadDateTime(const pugi::xml_node& e, const Where& at, DateTime& out) {
  auto text = TextOf(e, at);
  if (!text.ok()) return text.error();
  // The parser is strict and wants a zone: "2024-05-01T10:00:00" without "Z" or an offset is an
  // error.
  auto parsed = ParseRfc3339(TrimSpace(*text));
  if (!parsed.ok()) return Error::Wrap(at.path + ": ", parsed.error());
  out = *parsed;
  return {};
}

// <vm type="VirtualMachine">vm-42</vm>
Error ReadRef(const pugi::xml_node& e, const Where& at, ObjectRef& out) {
  for (const pugi::xml_attribute& attribute : e.attributes()) {
    // The prefix is ignored, so "xsi:type" counts as well as "type". Type keeps its earlier value
    // when no such attribute is there.
    if (LocalName(attribute.name()) != "type") continue;
    auto type = Unescape(attribute.value(), at.Child("type"));
    if (!type.ok()) return type.error();
    out.Type = std::move(*type);
  }
  auto value = TextOf(e, at);
  if (!value.ok()) return value.error();
  out.Value = std::string(TrimSpace(*value));
  return {};
}

// Calls read(index, child, where) for each child element whose local name matches one of
// `names` as a JSON key would (json::MatchKey), in document order, and stops at the first error.
template <typename ReadChild>
Error ForEachChild(const pugi::xml_node& parent, const Where& at, std::span<const std::string_view> names,
                   ReadChild&& read) {
  for (const pugi::xml_node& child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view local = LocalName(child.name());
    const std::size_t index = platform::json::MatchKey(local, names);
    // An index equal to the size of the list means that no name matched; such an element is
    // skipped with everything below it, so its references are never checked.
    if (index == names.size()) continue;
    // The path takes the spelling from the list, not from the document, so <VM> is still reported
    // as "data.vm".
    if (Error e = read(index, child, at.Child(names[index]))) return e;
  }
  return {};
}

// <vm><name>web01</name><vm type="VirtualMachine">vm-42</vm></vm>, and its like.
Error ReadNamedRef(const pugi::xml_node& e, const Where& at, std::string_view ref_name, ObjectRef& ref,
                   std::string& name) {
  // The position in this list decides the reader: 0 is the reference, 1 the name. ref_name differs
  // from the outer element in one use, where srcTemplate holds its reference in <vm>.
  const std::array<std::string_view, 2> names{ref_name, "name"};
  return ForEachChild(e, at, names, [&](std::size_t index, const pugi::xml_node& child, const Where& w) {
    return index == 0 ? ReadRef(child, w, ref) : ReadText(child, w, name);
  });
}

Error ReadConfigSpec(const pugi::xml_node& e, const Where& at, CarriedValues& carried) {
  static constexpr std::array<std::string_view, 2> kNames{"numCPUs", "memoryMB"};
  return ForEachChild(e, at, kNames, [&](std::size_t index, const pugi::xml_node& child, const Where& w) {
    return ReadInt(child, w, index == 0 ? carried.NumCPUs : carried.MemoryMB);
  });
}

Error ReadEvent(const pugi::xml_node& root, EventData& out, CarriedValues& carried) {
  // The cases below go by position in this list, so a name inserted in the middle shifts every
  // case after it. A new name at the end needs its own case and newName one too, since default
  // takes whatever has none.
  static constexpr std::array<std::string_view, 15> kNames{
      "chainId",  "changeTag",   "computeResource", "createdTime", "datacenter",
      "fullFormattedMessage", "host", "key", "srcTemplate", "template",
      "userName", "vm", "configSpec", "configChanges", "newName"};
  const Where at{"data"};
  // Values are written straight into out and carried. A second <vm> that holds only a name
  // therefore replaces the name and keeps the reference of the first.
  return ForEachChild(root, at, kNames, [&](std::size_t index, const pugi::xml_node& e, const Where& w) -> Error {
    switch (index) {
      case 0: return ReadInt(e, w, out.ChainID);
      case 1: return ReadText(e, w, out.ChangeTag);
      case 2: return ReadNamedRef(e, w, "computeResource", out.ComputeResource.ComputeResource,
                                  out.ComputeResource.Name);
      case 3: return ReadDateTime(e, w, out.CreatedTime);
      case 4: return ReadNamedRef(e, w, "datacenter", out.Datacenter.Datacenter, out.Datacenter.Name);
      case 5: return ReadText(e, w, out.FullFormattedMessage);
      case 6: return ReadNamedRef(e, w, "host", out.Host.Host, out.Host.Name);
      case 7: return ReadInt(e, w, out.Key);
      case 8: return ReadNamedRef(e, w, "vm", out.SrcTemplate.VM, out.SrcTemplate.Name);
      case 9: return ReadBool(e, w, out.Template);
      case 10: return ReadText(e, w, out.UserName);
      case 11: return ReadNamedRef(e, w, "vm", out.VM.VM, out.VM.Name);
      case 12: return ReadConfigSpec(e, w, carried);
      case 13: {
        static constexpr std::array<std::string_view, 1> kModified{"modified"};
        return ForEachChild(e, w, kModified, [&](std::size_t, const pugi::xml_node& m, const Where& mw) {
          return ReadText(m, mw, out.ConfigChanges.Modified);
        });
      }
      // Index 14, newName; as the default it also gives every path through the switch a return
      // value.
      default: return ReadText(e, w, carried.NewName);
    }
  });
}

}  // namespace

// Elements that are absent leave their fields untouched, and no element is required here. After an
// error, out and carried may already hold the values read before it.
Error DecodeEventXml(std::string_view body, EventData& out, CarriedValues& carried) {
  // Without parse_escapes references stay as written and Unescape checks each; with
  // parse_doctype a declaration becomes a node, so that it can be refused rather than skipped.
  constexpr unsigned kOptions = (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_escapes;
  pugi::xml_document document;
  // The encoding is fixed, so the parser does not guess it from the bytes. load_buffer works on a
  // copy, and body needs no terminating zero.
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    return Error::New("data: not XML: " + std::string(parsed.description()) + " at offset " +
                      std::to_string(parsed.offset));
  }
  // Runs before any element is read, so a refused document leaves out and carried unchanged.
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_doctype) {
      return Error::New("data: a document type declaration (DTD) is refused");
    }
  }
  // A document without an element does not parse, so there is always one here.
  return ReadEvent(document.document_element(), out, carried);
}

}  // namespace vmledger::server::models
