// Feeds arbitrary bytes to the reply decoder as a 200 or 500 body, then to every reader of the
// decoded response, as the client does with a real reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vim25/mo.h"
#include "platform/vim25/soap.h"

namespace vim25 = vmledger::platform::vim25;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vim25::soap::HttpReply reply{size % 2 == 0 ? 200L : 500L, "200 OK",
                                     std::string(reinterpret_cast<const char*>(data), size)};
  auto decoded = vim25::soap::Decode(reply, "POST", "/sdk");
  if (!decoded.ok()) return 0;
  auto content = vim25::DecodeServiceContent(decoded->response());
  if (content.ok()) content.error().IgnoreError();  // only must not crash
  auto result = vim25::DecodeRetrieveResult(decoded->response());
  if (!result.ok()) return 0;
  auto vm = vim25::LoadVirtualMachine(result->objects);
  auto folder = vim25::LoadFolder(result->objects);
  (void)vm.ok();
  (void)folder.ok();
  // The batched lookup loads every object of a reply on its own.
  for (const vim25::ObjectContent& object : result->objects) {
    (void)vim25::LoadVirtualMachineFrom(object).ok();
    (void)vim25::LoadFolderFrom(object).ok();
  }
  return 0;
}
