// Decoding one machine's full property reply, as each periodic check does per event: the SOAP
// envelope, the object with its properties, and the load into the typed record.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/vim25/mo.h"
#include "platform/vim25/soap.h"

namespace vim25 = vmledger::platform::vim25;

namespace {

// A reply shaped like a vCenter's: a few read properties among many that are dropped, and a
// device list of `devices` entries, every third a disk.
std::string MachineReply(int devices) {
  // With 12 devices, entries 0, 3, 6 and 9 are disks, so 4 of the 12. Keys run upward from 2000
  // and are unique, while unit numbers start again at 0 with entry 16.
  std::string device_list;
  for (int i = 0; i < devices; ++i) {
    const bool disk = i % 3 == 0;
    device_list += std::string(R"(<device X:type=")") + (disk ? "VirtualDisk" : "VirtualE1000") + R"("><key>)" +
                   std::to_string(2000 + i) + R"(</key><deviceInfo X:type="Description"><label>device )" +
                   std::to_string(i) + "</label><summary>some summary text</summary></deviceInfo>" +
                   (disk ? "<capacityInKB>1572864</capacityInKB><capacityInBytes>1610612736</capacityInBytes>" : "") +
                   "<controllerKey>1000</controllerKey><unitNumber>" + std::to_string(i % 16) + "</unitNumber></device>";
  }
  // The filler has the same size for each device count, and it stands before the properties that
  // are read, so a decoder meets all 25 sets first.
  std::string filler;
  for (int i = 0; i < 25; ++i) {
    filler += "<propSet><name>property" + std::to_string(i) +
              R"(</name><val X:type="ArrayOfString"><string>a fairly ordinary value</string><string>another</string></val></propSet>)";
  }
  // The objects element declares the X prefix that the fragments use in X:type, so they have to be
  // joined inside it to be well-formed. The device list goes into the hardware of the last
  // property.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><RetrievePropertiesExResponse xmlns="urn:vim25"><returnval><objects xmlns:X="http://www.w3.org/2001/XMLSchema-instance"><obj type="VirtualMachine">vm-42</obj>)" +
         filler + R"(<propSet><name>name</name><val X:type="xsd:string">web-01</val></propSet>)" +
         R"(<propSet><name>parent</name><val X:type="ManagedObjectReference" type="Folder">group-v3</val></propSet>)" +
         R"(<propSet><name>resourcePool</name><val X:type="ManagedObjectReference" type="ResourcePool">resgroup-8</val></propSet>)" +
         R"(<propSet><name>config</name><val X:type="VirtualMachineConfigInfo"><name>web-01</name><hardware><numCPU>4</numCPU><memoryMB>8192</memoryMB>)" +
         device_list + "</hardware></val></propSet></objects></returnval></RetrievePropertiesExResponse></soapenv:Body></soapenv:Envelope>";
}

void BM_DecodeMachineReply(benchmark::State& state) {
  const vim25::soap::HttpReply reply{200, "200 OK", MachineReply(static_cast<int>(state.range(0)))};
  // The reply is built once before the loop, so that the cost of joining its strings stays out of
  // the measured time.
  for (auto _ : state) {
    auto decoded = vim25::soap::Decode(reply, "POST", "/sdk");
    auto result = vim25::DecodeRetrieveResult(decoded->response());
    auto vm = vim25::LoadVirtualMachine(result->objects);
    // Handing the device count to the library keeps the compiler from dropping the decoding as
    // unused work.
    benchmark::DoNotOptimize(vm->config->hardware.device.size());
  }
  // Counts the body alone, once per iteration; the library divides this by the time to report a
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.body.size()));
  state.counters["reply_bytes"] = static_cast<double>(reply.body.size());
}
// The two sizes give 4 and 40 disks. As the rest of the reply hardly changes, the difference in
// time shows what the devices cost.
BENCHMARK(BM_DecodeMachineReply)->Arg(12)->Arg(120);

}  // namespace
