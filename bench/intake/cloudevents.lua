-- wrk script: binary-mode CloudEvents as the event router sends them, the data read from the file
-- named by DATA_FILE. Every request has an id of its own (RUN_ID, the thread, a counter), so each
-- is stored rather than answered as a redelivery. The request is formatted once around a marker
-- and only the id is put in per request, to keep the client's own cost near that of a fixed request.
local f = assert(io.open(os.getenv("DATA_FILE"), "rb"))
local body = f:read("*a")
f:close()
local run_id = os.getenv("RUN_ID") or "0"
local marker = "@ID@"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

local head, tail
function init(args)
  local formatted = wrk.format("POST", nil, {
    ["Content-Type"] = "application/json",
    ["Ce-Specversion"] = "1.0",
    ["Ce-Id"] = marker,
    ["Ce-Source"] = "https://vcenter01.lab.example/sdk",
    ["Ce-Type"] = "com.vmware.vsphere.VmCreatedEvent.v0",
    ["Ce-Subject"] = "VmCreatedEvent",
    ["Ce-Time"] = "2024-09-14T02:01:51.123456Z",
  }, body)
  local at = assert(formatted:find(marker, 1, true))
  head = formatted:sub(1, at - 1) .. "bench-" .. run_id .. "-" .. tostring(thread_id or 0) .. "-"
  tail = formatted:sub(at + #marker)
end

local counter = 0
function request()
  counter = counter + 1
  return head .. counter .. tail
end
