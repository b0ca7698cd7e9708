// Feeds arbitrary bytes to the reply decoder as a 200 or 500 body, then to every reader of the
// decoded response, as the client does with a real reply, and checks what comes out: every
// reference decoded has a type, the loaded records are the first object's, and every failure
// carries a message. A broken promise aborts with the reason, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "platform/vim25/mo.h"
#include "platform/vim25/soap.h"

namespace vim25 = vmledger::platform::vim25;

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "vim25 reply oracle: %s\n", what);
  std::abort();
}

template <typename T>
bool Decoded(const vmledger::platform::Result<T>& result, const char* what) {
  if (!result.ok() && result.error().message().empty()) Broken(what);
  return result.ok();
}

void CheckReference(const vim25::ManagedObjectReference& ref, const char* what) {
  if (ref.type.empty()) Broken(what);
}

void CheckReference(const std::optional<vim25::ManagedObjectReference>& ref, const char* what) {
  if (ref) CheckReference(*ref, what);
}

void CheckObjects(const vim25::RetrieveResult& result) {
  for (const vim25::ObjectContent& object : result.objects) {
    CheckReference(object.obj, "an object without a type");
    for (const vim25::DynamicProperty& property : object.propSet) {
      if (const auto* ref = std::get_if<vim25::ManagedObjectReference>(&property.val)) {
        CheckReference(*ref, "a reference property without a type");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vim25::soap::HttpReply reply{size % 2 == 0 ? 200L : 500L, "200 OK",
                                     std::string(reinterpret_cast<const char*>(data), size)};
  auto decoded = vim25::soap::Decode(reply, "POST", "/sdk");
  if (!Decoded(decoded, "a reply refused without a message")) return 0;

  auto content = vim25::DecodeServiceContent(decoded->response());
  if (Decoded(content, "service content refused without a message")) {
    CheckReference(content->propertyCollector, "a property collector without a type");
    CheckReference(content->sessionManager, "a session manager without a type");
  }

  auto result = vim25::DecodeRetrieveResult(decoded->response());
  if (!Decoded(result, "a retrieve result refused without a message")) return 0;
  CheckObjects(*result);

  auto vm = vim25::LoadVirtualMachine(result->objects);
  if (Decoded(vm, "a machine refused without a message") && !result->objects.empty()) {
    if (!(vm->self == result->objects.front().obj)) Broken("a machine that is not the first object");
    CheckReference(vm->parent, "a machine parent without a type");
    CheckReference(vm->resourcePool, "a resource pool without a type");
  }
  auto folder = vim25::LoadFolder(result->objects);
  if (Decoded(folder, "a folder refused without a message") && !result->objects.empty()) {
    if (!(folder->self == result->objects.front().obj)) Broken("a folder that is not the first object");
    CheckReference(folder->parent, "a folder parent without a type");
  }
  // The batched lookup loads every object of a reply on its own.
  for (const vim25::ObjectContent& object : result->objects) {
    (void)vim25::LoadVirtualMachineFrom(object).ok();
    (void)vim25::LoadFolderFrom(object).ok();
  }
  return 0;
}
