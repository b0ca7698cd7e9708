-- wrk script: binary-mode CloudEvents as the event router sends them, the data read from the file
-- named by DATA_FILE. Every request has an id of its own (RUN_ID, the thread, a counter), so each
-- is stored rather than answered as a redelivery.
local f = assert(io.open(os.getenv("DATA_FILE"), "rb"))
local body = f:read("*a")
f:close()
local run_id = os.getenv("RUN_ID") or "0"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

local counter = 0
function request()
  counter = counter + 1
  return wrk.format("POST", nil, {
    ["Content-Type"] = "application/json",
    ["Ce-Specversion"] = "1.0",
    ["Ce-Id"] = string.format("bench-%s-%d-%d", run_id, thread_id or 0, counter),
    ["Ce-Source"] = "https://vcenter01.lab.example/sdk",
    ["Ce-Type"] = "com.vmware.vsphere.VmCreatedEvent.v0",
    ["Ce-Subject"] = "VmCreatedEvent",
    ["Ce-Time"] = "2024-09-14T02:01:51.123456Z",
  }, body)
end
