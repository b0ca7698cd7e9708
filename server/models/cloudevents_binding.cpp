/*
 * Turns an HTTP request's headers and body into received events, or into a refusal with a status
 * and a message. The Content-Type picks one of three paths: a JSON event, a JSON array of them, or
 * attributes in ce- headers with the body as data. Each path gathers raw attribute texts, has them
 * checked, and classifies the event by type and subject. An ignored event stops there with its
 * data unread; for the others the data is decoded as JSON or XML and must name a machine if the
 * event has a class. The first fault found ends the whole request.
 */
#include "server/models/cloudevents_binding.h"

#include <array>
#include <cstddef>
#include <optional>

#include "platform/json/decode.h"
#include "platform/json/utf8.h"
#include "server/models/date_time.h"
#include "server/models/event_xml.h"

namespace vmledger::server::models {
namespace {

namespace json = platform::json;

constexpr std::string_view kStructuredType = "application/cloudevents+json";
constexpr std::string_view kBatchType = "application/cloudevents-batch+json";
// Both types above begin with this prefix too, so it has to be tested after them.
constexpr std::string_view kEventFormatPrefix = "application/cloudevents";

// Maps A to Z and leaves other bytes alone, whatever the locale, so bytes of UTF-8 sequences pass
// unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, without its parameters.
std::string MediaType(std::string_view content_type) {
  // With no ";" find gives npos and substr takes the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed, then lower-cased to "application/json".
  std::string type(TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (char& c : type) c = LowerAscii(c);
  return type;
}

// "application/json" or any "type/subtype+json"; `type` as MediaType gives it.
bool IsJsonMediaType(std::string_view type) {
  if (type == "application/json") return true;
  const std::size_t slash = type.find('/');
  // The 5 is the length of "+json", so the size test demands at least one character between the
  // slash and the suffix: "a/b+json" has 8 characters, more than 1 + 1 + 5, and passes; "a/+json"
  // has 7 and does not.
  return slash != std::string_view::npos && slash > 0 && type.size() > slash + 1 + 5 && type.ends_with("+json");
}

// "application/xml", "text/xml" or any "type/subtype+xml"; `type` as MediaType gives it.
bool IsXmlMediaType(std::string_view type) {
  if (type == "application/xml" || type == "text/xml") return true;
  const std::size_t slash = type.find('/');
  return slash != std::string_view::npos && slash > 0 && type.size() > slash + 1 + 4 && type.ends_with("+xml");
}

// Status 400 is for a message whose content breaks a rule, 415 below for a format this service
// does not read.
BindingRefusal Invalid(std::string message) { return BindingRefusal{.status = 400, .message = std::move(message)}; }
BindingRefusal Unsupported(std::string message) { return BindingRefusal{.status = 415, .message = std::move(message)}; }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The attributes this service reads, before they are checked. An absent attribute is empty, as a
// JSON null is (the event format treats both alike).
struct Attributes {
  std::string specversion;
  std::string id;
  std::string source;
  std::string type;
  std::string time;
  std::string subject;
  // Optional, unlike the others, because absent and empty differ here: absent skips the media type
  // check and means JSON, while an empty text is checked and refused.
  std::optional<std::string> datacontenttype;
};

// The rules every event meets, whatever its mode, in the order they are checked.
std::optional<BindingRefusal> CheckAttributes(const Attributes& a) {
  // Tested before the comparison so that a missing version is reported as required, not as a wrong
  // value.
  if (a.specversion.empty()) return Invalid("specversion: required");
  if (a.specversion != "1.0") return Invalid("specversion: must be \"1.0\", not " + Quoted(a.specversion));
  if (a.id.empty()) return Invalid("id: required and must not be empty");
  if (a.source.empty()) return Invalid("source: required and must not be empty");
  if (a.type.empty()) return Invalid("type: required and must not be empty");
  if (!a.time.empty()) {
    // Parsed for the check alone; the event keeps the text as it was sent.
    if (auto parsed = ParseRfc3339(a.time); !parsed) return Invalid("time: " + parsed.error().message());
  }
  if (a.datacontenttype) {
    const std::string type = MediaType(*a.datacontenttype);
    if (!IsJsonMediaType(type) && !IsXmlMediaType(type)) {
      return Invalid("datacontenttype: must be application/json, application/xml, text/xml or a +json or +xml type, "
                     "not " + Quoted(*a.datacontenttype));
    }
  }
  return std::nullopt;
}

const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull: return "null";
    case json::Value::Kind::kBool: return "a boolean";
    case json::Value::Kind::kNumber: return "a number";
    case json::Value::Kind::kString: return "a text";
    case json::Value::Kind::kArray: return "an array";
    case json::Value::Kind::kObject: return "an object";
  }
  return "a value";
}

constexpr std::string_view kData = "data";

// Decodes JSON data of an event that passed CheckAttributes; `data` is null when there was none.
std::optional<BindingRefusal> DecodeData(json::Value& data, ReceivedEvent& out) {
  // Null stands for three cases: no data member, a data member that is null, and a blank body in
  // binary mode.
  if (data.is_null()) return Invalid("data: required");
  if (data.if_object() == nullptr) return Invalid(std::string("data: must be a JSON object, found ") + KindName(data));
  const json::Path root = json::Path::Root();
  const json::Path at = root.Child(kData);
  // Has to run before the switch below: ReadConfigSpec works on the ConfigSpec that this call
  // stores in the event.
  if (platform::Error e = DecodeEventData(data, at, out.event.Data)) return Invalid(e.message());
  // What DecodeEventData reads of the data is gone from it; NewName is not among that.
  platform::Error e;
  switch (out.classification.kind) {
    case EventKind::kChange: e = ReadConfigSpec(out.event.Data.ConfigSpec, at.Child("ConfigSpec"), out.carried); break;
    case EventKind::kRename: e = ReadNewName(data, at, out.carried); break;
    default: break;
  }
  if (e) return Invalid(e.message());
  return std::nullopt;
}

// Decodes XML data of an event that passed CheckAttributes.
std::optional<BindingRefusal> DecodeXmlData(std::string_view document, ReceivedEvent& out) {
  if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) return Invalid("data: required");
  // The XML decoder may fill values of either kind, so they land in a local first and just those
  // that suit the event's kind are copied. A rename thus carries no CPU or memory figures, even if
  // its document held some.
  CarriedValues carried;
  if (platform::Error e = DecodeEventXml(document, out.event.Data, carried)) return Invalid(e.message());
  if (out.classification.kind == EventKind::kChange) {
    out.carried.NumCPUs = carried.NumCPUs;
    out.carried.MemoryMB = carried.MemoryMB;
  } else if (out.classification.kind == EventKind::kRename) {
    out.carried.NewName = std::move(carried.NewName);
  }
  return std::nullopt;
}

// An event of a class the table lists is about one machine, and means nothing without it.
std::optional<BindingRefusal> CheckMachine(const ReceivedEvent& e) {
  // An empty class means the table does not list the event, which may then come without a machine.
  if (e.classification.event_class.empty() || !e.event.Data.VM.VM.Value.empty()) return std::nullopt;
  return Invalid("data.Vm.Vm.Value: required and must not be empty: a " + e.classification.event_class +
                 " names the virtual machine it is about");
}

ReceivedEvent ToEvent(Attributes&& a) {
  ReceivedEvent received;
  // Classification reads type and subject, so it must come before the moves below empty them.
  received.classification = ClassifyCloudEvent(a.type, a.subject);
  received.subject = std::move(a.subject);
  Event& event = received.event;
  event.ID = std::move(a.id);
  event.Specversion = std::move(a.specversion);
  event.Source = std::move(a.source);
  event.Type = std::move(a.type);
  event.Time = std::move(a.time);
  return received;
}

bool IsIgnored(const ReceivedEvent& e) { return e.classification.kind == EventKind::kIgnored; }

// ---- structured and batched mode: the JSON event format ----

// One event object of the JSON event format. Member names are matched exactly.
std::variant<ReceivedEvent, BindingRefusal> ReadEventObject(json::Value& v) {
  json::Object* object = v.if_object();
  if (object == nullptr) return Invalid(std::string("must be a JSON object, found ") + KindName(v));

  // The order must match kNames, since the index found there is compared with these values. Inside
  // this function kData is this index and hides the text constant of the same name above.
  enum Member : std::size_t {
    kSpecversion, kId, kSource, kType, kTime, kSubject, kDataContentType, kData, kDataBase64
  };
  static constexpr std::array<std::string_view, 9> kNames{"specversion", "id",      "source",
                                                          "type",        "time",    "subject",
                                                          "datacontenttype", "data", "data_base64"};
  Attributes a;
  json::Value data;
  bool base64 = false;
  for (auto& [key, member] : *object) {
    std::size_t index = 0;
    while (index < kNames.size() && kNames[index] != key) ++index;
    if (index == kNames.size()) continue;  // an attribute this service does not keep
    if (index == kData) {
      // Set aside until the loop is over: datacontenttype, which decides between JSON and XML, may
      // come after data in the object.
      data = std::move(member);
      continue;
    }
    if (index == kDataBase64) {
      // A null data_base64 counts as absent; once a non-null one is seen, a later null does not
      // undo it.
      base64 = base64 || !member.is_null();
      continue;
    }
    // A null attribute is an absent one.
    const bool absent = member.is_null();
    std::string text;
    if (platform::Error e = json::DecodeText(member, json::Path::Root().Child(kNames[index]), text)) {
      return Invalid(e.message());
    }
    switch (index) {
      case kSpecversion: a.specversion = std::move(text); break;
      case kId: a.id = std::move(text); break;
      case kSource: a.source = std::move(text); break;
      case kType: a.type = std::move(text); break;
      case kTime: a.time = std::move(text); break;
      case kSubject: a.subject = std::move(text); break;
      default:
        // A null must clear the optional; stored as an empty text it would be refused as an
        // unknown media type.
        if (absent) {
          a.datacontenttype.reset();
        } else {
          a.datacontenttype = std::move(text);
        }
        break;
    }
  }
  // Tested ahead of the attribute rules, so an event with binary data gets 415 even if its id is
  // missing too.
  if (base64) return Unsupported("data_base64: this service reads JSON or XML data only");
  if (auto refused = CheckAttributes(a)) return *refused;
  const bool xml = a.datacontenttype && IsXmlMediaType(MediaType(*a.datacontenttype));
  ReceivedEvent event = ToEvent(std::move(a));
  // The attributes have been checked by now, but an ignored event is accepted with missing or
  // malformed data.
  if (IsIgnored(event)) return event;
  if (xml) {
    // The event format carries a document of another format as a JSON text.
    if (data.is_null()) return Invalid("data: required");
    const std::string* document = data.if_string();
    if (document == nullptr) {
      return Invalid(std::string("data: must be a text holding the XML document, found ") + KindName(data));
    }
    if (auto refused = DecodeXmlData(*document, event)) return *refused;
  } else if (auto refused = DecodeData(data, event)) {
    return *refused;
  }
  if (auto refused = CheckMachine(event)) return *refused;
  return event;
}

BindingResult ReadStructured(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return Invalid("body: not a JSON event: " + document.error().message());
  auto event = ReadEventObject(*document);
  if (auto* refused = std::get_if<BindingRefusal>(&event)) {
    // Other messages already start with the member at fault, such as "id: ". The one about a root
    // that is no object names nothing, so "body: " is put before it.
    if (document->if_object() == nullptr) refused->message = "body: " + refused->message;
    return std::move(*refused);
  }
  BindingMessage message{.mode = BindingMode::kStructured, .events = {}};
  message.events.push_back(std::move(std::get<ReceivedEvent>(event)));
  return message;
}

BindingResult ReadBatch(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return Invalid("body: not a JSON batch: " + document.error().message());
  json::Array* array = document->if_array();
  if (array == nullptr) return Invalid(std::string("body: a batch must be a JSON array, found ") + KindName(*document));
  // An empty array passes and gives a message with no events.
  BindingMessage message{.mode = BindingMode::kBatched, .events = {}};
  message.events.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto event = ReadEventObject((*array)[i]);
    if (auto* refused = std::get_if<BindingRefusal>(&event)) {
      // One bad event refuses the whole batch, and those read before it are dropped. Positions
      // count from zero: a third event without an id gives "event 2: id: required and must not be
      // empty".
      refused->message = "event " + std::to_string(i) + ": " + refused->message;
      return std::move(*refused);
    }
    message.events.push_back(std::move(std::get<ReceivedEvent>(event)));
  }
  return message;
}

// ---- binary mode: attributes in headers ----

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Outside the range 0 to 15, so the caller can tell a bad digit from the digit 0.
  return -1;
}

// A header value with its percent-encoding undone; the result must be UTF-8.
std::variant<std::string, BindingRefusal> PercentDecode(std::string_view header, std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must lie inside the value: "%4" has size 2, and 0 + 2 < 2 fails, so it is
    // refused without reading past the end. "%41" gives 4 * 16 + 1 = 65, the letter A.
    const int high = i + 2 < value.size() ? HexDigit(value[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(value[i + 2]) : -1;
    if (low < 0) return Invalid(std::string(header) + " header: \"%\" not followed by two hex digits");
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits, and the loop's own step skips the "%". Output is not decoded again:
    // "%2541" becomes "%41".
    i += 2;
  }
  // Checked on the finished text, because one character may be spread over several escapes, as in
  // "%C3%A9".
  for (std::string_view rest = out; !rest.empty();) {
    if (static_cast<unsigned char>(rest.front()) < 0x80) {
      rest.remove_prefix(1);
      continue;
    }
    const json::DecodedRune rune = json::DecodeRune(rest);
    if (!rune.valid) return Invalid(std::string(header) + " header: not UTF-8 once percent-decoded");
    rest.remove_prefix(rune.size);
  }
  return out;
}

// The body of a binary-mode event as its data, XML or JSON.
std::optional<BindingRefusal> ReadBinaryData(std::string_view body, bool xml, ReceivedEvent& event) {
  if (xml) {
    if (auto refused = DecodeXmlData(body, event)) return refused;
    return CheckMachine(event);
  }
  json::Value data;
  // A blank body leaves data null, which DecodeData reports as required instead of a parse error.
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = json::Parse(body);
    if (!parsed) return Invalid("data: the body is not JSON: " + parsed.error().message());
    data = std::move(*parsed);
    // A body of "null" is data that is there, and not an object.
    if (data.is_null()) return Invalid("data: must be a JSON object, found null");
  }
  if (auto refused = DecodeData(data, event)) return refused;
  return CheckMachine(event);
}

BindingResult ReadBinary(std::span<const HeaderField> headers, std::optional<std::string_view> content_type,
                         std::string_view body) {
  // Without a Content-Type the body is taken as JSON.
  const bool xml = content_type && IsXmlMediaType(MediaType(*content_type));
  if (content_type && !xml && !IsJsonMediaType(MediaType(*content_type))) {
    return Unsupported("Content-Type " + Quoted(*content_type) +
                       " is neither JSON nor XML: this service reads JSON data (application/json or a +json type) "
                       "or XML data (application/xml, text/xml or a +xml type)");
  }

  // The header of each attribute this service reads; datacontenttype is the Content-Type.
  static constexpr std::array<std::string_view, 6> kHeaders{"ce-specversion", "ce-id",   "ce-source",
                                                            "ce-type",        "ce-time", "ce-subject"};
  Attributes a;
  // In the order of kHeaders, as one index serves both. The pointers lead into a, so a must stay
  // in place until the loop ends.
  std::array<std::string*, 6> fields{&a.specversion, &a.id, &a.source, &a.type, &a.time, &a.subject};
  std::array<bool, 6> seen{};
  for (const auto& [name, value] : headers) {
    std::size_t index = 0;
    while (index < kHeaders.size() && !EqualsIgnoringCase(kHeaders[index], name)) ++index;
    if (index == kHeaders.size()) continue;
    // Two values of one attribute cannot both be the event's.
    if (seen[index]) return Invalid(std::string(kHeaders[index]) + " header: given more than once");
    seen[index] = true;
    auto decoded = PercentDecode(kHeaders[index], value);
    if (auto* refused = std::get_if<BindingRefusal>(&decoded)) return std::move(*refused);
    *fields[index] = std::move(std::get<std::string>(decoded));
  }
  // The media type comes from here alone; a ce-datacontenttype header matches no entry of kHeaders
  // and is skipped.
  if (content_type) a.datacontenttype = std::string(*content_type);
  if (auto refused = CheckAttributes(a)) return *std::move(refused);

  ReceivedEvent event = ToEvent(std::move(a));
  // Nothing of an ignored event's body is read.
  if (!IsIgnored(event)) {
    if (auto refused = ReadBinaryData(body, xml, event)) return *std::move(refused);
  }
  BindingMessage message{.mode = BindingMode::kBinary, .events = {}};
  message.events.push_back(std::move(event));
  return message;
}

// Returns the first match, as a view into the caller's headers, which must outlive it.
std::optional<std::string_view> FindHeader(std::span<const HeaderField> headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (EqualsIgnoringCase(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

BindingResult ParseCloudEvents(std::span<const HeaderField> headers, std::string_view body) {
  const std::optional<std::string_view> content_type = FindHeader(headers, "Content-Type");
  const std::string type = content_type ? MediaType(*content_type) : std::string();

  if (type == kStructuredType) return ReadStructured(body);
  if (type == kBatchType) return ReadBatch(body);
  // Catches the event format in other encodings, such as "application/cloudevents+xml". It must
  // precede the binary test, where that type would pass as plain XML data.
  if (type.starts_with(kEventFormatPrefix)) {
    return Unsupported("Content-Type " + Quoted(*content_type) + ": only the JSON event format is supported (" +
                       std::string(kStructuredType) + ", " + std::string(kBatchType) + ")");
  }
  // Presence is enough to choose binary mode; an empty value is then refused by CheckAttributes.
  if (FindHeader(headers, "ce-specversion")) return ReadBinary(headers, content_type, body);
  // No mode fits from here on. A type such as text/plain gets 415; JSON or no type at all gets 400
  // below, since what is missing is the event's attributes.
  if (content_type && !IsJsonMediaType(type)) {
    return Unsupported("Content-Type " + Quoted(*content_type) + " is neither " + std::string(kStructuredType) +
                       ", " + std::string(kBatchType) + " nor JSON data with ce- headers (binary mode)");
  }
  return Invalid("not a CloudEvent: no ce-specversion header (binary mode) and Content-Type is neither " +
                 std::string(kStructuredType) + " nor " + std::string(kBatchType));
}

}  // namespace vmledger::server::models
