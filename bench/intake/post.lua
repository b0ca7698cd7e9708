-- wrk script: every request posts the same event, read from the file named by EVENT_FILE.
local f = assert(io.open(os.getenv("EVENT_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
