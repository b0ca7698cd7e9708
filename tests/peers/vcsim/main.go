// vcsim serves the vSphere API simulator's vCenter (VPX) model on a loopback port for the
// integration tests, with an inventory shaped for them and a few behaviours a real vCenter has
// and the simulator lacks.
//
// Flags:
//
//	-listen host:port   address to serve on (default 127.0.0.1:0, a free port)
//	-cert, -key FILE    PEM certificate and key; when both are given the peer serves HTTPS,
//	                    otherwise plain HTTP
//	-username, -password
//	                    when either is set, Login accepts only exactly this pair and answers any
//	                    other with the InvalidLogin fault
//	-session=true       property reads and Logout without a live session cookie (one that a
//	                    Login of this run set and no Logout ended) get the NotAuthenticated fault
//	-page=true          RetrievePropertiesEx answers with a token and no objects; each
//	                    ContinueRetrievePropertiesEx then gives one object (and a token while more remain)
//	-delay DURATION     every SOAP reply is held back this long before it is written (default 0)
//	-fault LIST         the operations named in the comma-separated list, or every operation with
//	                    "*", get the SystemError fault with HTTP 500 instead of their reply
//	-no-config LIST     the machines of the roles in the comma-separated list lose their config
//	                    once the inventory is shaped, so property reads find none
//	-machines N         N machines per resource pool instead of the model's 2; the JSON line then
//	                    lists every machine's id under "machines"
//
// GET /stats answers {"requests":{"<operation>":n,...},"logins":n}: the SOAP requests seen per
// operation, and the Logins that succeeded.
//
// Once listening it prints one JSON line on stdout and serves until it gets SIGINT or SIGTERM:
//
//	{"url":"https://127.0.0.1:PORT/sdk","datacenter":{...},"folders":{"vm":..,"A":..,"B":..,"C":..},
//	 "pool":{...},"vms":{"nested":..,"one_disk":..,"no_pool":..,"plain":..}}
//
// Every object there is {"type","value","name"}; machines add "cpus", "memory_mb" and "disks" (the
// capacityInBytes of each disk). "nested" lives in folder vm/A/B/C and has two disks
// of 1610612736 bytes and the only config.createDate ("create_date", Unix seconds); "one_disk" has one disk of 1073741823 bytes; "no_pool" is a template and has
// no resource pool; "plain" is the model's own machine, whose disk carries no capacityInBytes.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/json"
	"encoding/xml"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httptest"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/find"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

type ref struct {
	Type  string `json:"type"`
	Value string `json:"value"`
	Name  string `json:"name"`
	// Machines only: what the simulator holds for config.hardware.
	CPUs       int32   `json:"cpus,omitempty"`
	MemoryMB   int32   `json:"memory_mb,omitempty"`
	Disks      []int64 `json:"disks,omitempty"`       // capacityInBytes of each VirtualDisk
	CreateDate int64   `json:"create_date,omitempty"` // config.createDate in Unix seconds; 0: none
}

type inventory struct {
	URL        string         `json:"url"`
	Datacenter ref            `json:"datacenter"`
	Folders    map[string]ref `json:"folders"`
	Pool       ref            `json:"pool"`
	VMs        map[string]ref `json:"vms"`
	Machines   []string       `json:"machines,omitempty"`
}

func refOf(r types.ManagedObjectReference, name string) ref {
	return ref{Type: r.Type, Value: r.Value, Name: name}
}

func must(err error, what string) {
	if err != nil {
		log.Fatalf("vcsim: %s: %v", what, err)
	}
}

func wait(ctx context.Context, t *object.Task, err error, what string) {
	must(err, what)
	must(t.Wait(ctx), what)
}

// machineRef reads back what the simulator holds for the machine's hardware.
func machineRef(ctx context.Context, v *object.VirtualMachine) ref {
	var m mo.VirtualMachine
	must(v.Properties(ctx, v.Reference(), []string{"name", "config.hardware", "config.createDate"}, &m), "reading a machine")
	r := refOf(v.Reference(), m.Name)
	r.CPUs, r.MemoryMB = m.Config.Hardware.NumCPU, m.Config.Hardware.MemoryMB
	if m.Config.CreateDate != nil {
		r.CreateDate = m.Config.CreateDate.Unix()
	}
	r.Disks = []int64{}
	for _, d := range m.Config.Hardware.Device {
		if disk, ok := d.(*types.VirtualDisk); ok {
			r.Disks = append(r.Disks, disk.CapacityInBytes)
		}
	}
	return r
}

// setDisks replaces the machine's disks by len(sizes) disks of the given sizes in bytes, on the
// controller of its first disk, and sets its vCPUs and memory when they are not 0.
func setDisks(ctx context.Context, vm *object.VirtualMachine, sizes []int64, cpus, memoryMB int32) {
	devices, err := vm.Device(ctx)
	must(err, "reading devices")
	disks := devices.SelectByType((*types.VirtualDisk)(nil))
	if len(disks) == 0 {
		log.Fatalf("vcsim: %s has no disk", vm.Reference().Value)
	}
	first := disks[0].(*types.VirtualDisk)
	configSpec := types.VirtualMachineConfigSpec{NumCPUs: cpus, MemoryMB: int64(memoryMB)}
	for _, d := range disks[1:] {
		configSpec.DeviceChange = append(configSpec.DeviceChange, &types.VirtualDeviceConfigSpec{
			Operation: types.VirtualDeviceConfigSpecOperationRemove, Device: d})
	}
	first.CapacityInBytes = sizes[0]
	first.CapacityInKB = sizes[0] / 1024
	configSpec.DeviceChange = append(configSpec.DeviceChange, &types.VirtualDeviceConfigSpec{
		Operation: types.VirtualDeviceConfigSpecOperationEdit, Device: first})
	for i, size := range sizes[1:] {
		backing := *first.Backing.(*types.VirtualDiskFlatVer2BackingInfo)
		backing.FileName = ""
		unit := *first.UnitNumber + int32(i) + 1
		disk := &types.VirtualDisk{
			VirtualDevice: types.VirtualDevice{
				Key: -int32(i + 1), ControllerKey: first.ControllerKey, UnitNumber: &unit, Backing: &backing},
			CapacityInBytes: size,
			CapacityInKB:    size / 1024,
		}
		configSpec.DeviceChange = append(configSpec.DeviceChange, &types.VirtualDeviceConfigSpec{
			Operation:     types.VirtualDeviceConfigSpecOperationAdd,
			FileOperation: types.VirtualDeviceConfigSpecFileOperationCreate,
			Device:        disk})
	}
	t, err := vm.Reconfigure(ctx, configSpec)
	wait(ctx, t, err, "reconfiguring disks of "+vm.Reference().Value)
}

// shape builds the inventory the tests need, through the simulator's own API.
func shape(ctx context.Context, c *govmomi.Client) inventory {
	finder := find.NewFinder(c.Client, true)
	dc, err := finder.DefaultDatacenter(ctx)
	must(err, "finding the datacenter")
	finder.SetDatacenter(dc)
	folders, err := dc.Folders(ctx)
	must(err, "reading the datacenter's folders")

	inv := inventory{
		Datacenter: refOf(dc.Reference(), dc.Name()),
		Folders:    map[string]ref{"vm": refOf(folders.VmFolder.Reference(), "vm")},
		VMs:        map[string]ref{},
	}
	parent := folders.VmFolder
	for _, name := range []string{"A", "B", "C"} {
		parent, err = parent.CreateFolder(ctx, name)
		must(err, "creating folder "+name)
		inv.Folders[name] = refOf(parent.Reference(), name)
	}

	vm := func(name string) *object.VirtualMachine {
		v, err := finder.VirtualMachine(ctx, name)
		must(err, "finding "+name)
		return v
	}
	nested, oneDisk, noPool, plain := vm("DC0_C0_RP0_VM0"), vm("DC0_C0_RP0_VM1"), vm("DC0_H0_VM1"), vm("DC0_H0_VM0")

	setDisks(ctx, nested, []int64{1610612736, 1610612736}, 2, 3072)
	t, err := parent.MoveInto(ctx, []types.ManagedObjectReference{nested.Reference()})
	wait(ctx, t, err, "moving a machine into C")
	setDisks(ctx, oneDisk, []int64{1073741823}, 0, 0)
	t, err = noPool.PowerOff(ctx)
	wait(ctx, t, err, "powering off")
	must(noPool.MarkAsTemplate(ctx), "marking as template")

	created := time.Date(2026, time.December, 20, 13, 0, 0, 0, time.UTC)
	simulator.Map.Get(nested.Reference()).(*simulator.VirtualMachine).Config.CreateDate = &created

	pool, err := nested.ResourcePool(ctx)
	must(err, "reading the resource pool")
	poolName, err := pool.ObjectName(ctx)
	must(err, "reading the resource pool's name")
	inv.Pool = refOf(pool.Reference(), poolName)
	for role, v := range map[string]*object.VirtualMachine{
		"nested": nested, "one_disk": oneDisk, "no_pool": noPool, "plain": plain} {
		inv.VMs[role] = machineRef(ctx, v)
	}
	return inv
}

const faultTemplate = `<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>%s</faultstring><detail><%sFault xmlns="urn:vim25" xsi:type="%s"></%sFault></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>`

func writeFault(w http.ResponseWriter, text, kind string) {
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusInternalServerError)
	fmt.Fprintf(w, faultTemplate, text, kind, kind, kind)
}

// call is the decoded head of one SOAP request: the operation's element and the few arguments
// the gate looks at.
type call struct {
	Method   string
	UserName string `xml:"userName"`
	Password string `xml:"password"`
	Token    string `xml:"token"`
}

func decodeCall(body []byte) (call, bool) {
	d := xml.NewDecoder(bytes.NewReader(body))
	inBody := false
	for {
		tok, err := d.Token()
		if err != nil {
			return call{}, false
		}
		if se, ok := tok.(xml.StartElement); ok {
			if !inBody {
				inBody = se.Name.Local == "Body"
				continue
			}
			var c call
			if d.DecodeElement(&c, &se) != nil {
				return call{}, false
			}
			c.Method = se.Name.Local
			return c, true
		}
	}
}

// page is what remains of one paged RetrievePropertiesEx reply.
type page struct {
	head, tail string   // the reply around its objects, operation name replaced
	objects    []string // the <objects> elements still to hand out
}

// splitObjects cuts a RetrievePropertiesEx reply into the text before its first <objects>
// element, the elements themselves, and the text after the last.
func splitObjects(reply []byte) (head string, objects []string, tail string, ok bool) {
	d := xml.NewDecoder(bytes.NewReader(reply))
	depth, start, end := 0, int64(-1), int64(-1)
	for {
		offset := d.InputOffset()
		tok, err := d.Token()
		if err == io.EOF {
			break
		}
		if err != nil {
			return "", nil, "", false
		}
		switch t := tok.(type) {
		case xml.StartElement:
			depth++
			if t.Name.Local == "objects" && depth == 5 { // Envelope/Body/Response/returnval/objects
				start = offset
			}
		case xml.EndElement:
			if t.Name.Local == "objects" && depth == 5 {
				objects = append(objects, string(reply[start:d.InputOffset()]))
				end = d.InputOffset()
			}
			depth--
		}
	}
	if len(objects) == 0 {
		return "", nil, "", false
	}
	first := strings.Index(string(reply), objects[0])
	return string(reply[:first]), objects, string(reply[end:]), true
}

type gate struct {
	next               http.Handler
	username, password string
	session, paging    bool
	delay              time.Duration
	faults             map[string]bool // operation names, or "*" for every one

	mu       sync.Mutex
	sessions map[string]bool // live session cookie values
	pages    map[string]*page
	serial   int
	requests map[string]int // SOAP requests seen, by operation
	logins   int            // Logins that succeeded
}

func (g *gate) serveStats(w http.ResponseWriter) {
	g.mu.Lock()
	out, _ := json.Marshal(map[string]interface{}{"requests": g.requests, "logins": g.logins})
	g.mu.Unlock()
	w.Header().Set("Content-Type", "application/json")
	_, _ = w.Write(out)
}

func (g *gate) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodGet && r.URL.Path == "/stats" {
		g.serveStats(w)
		return
	}
	if r.Method != http.MethodPost || r.URL.Path != "/sdk" {
		g.next.ServeHTTP(w, r)
		return
	}
	body, err := io.ReadAll(r.Body)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	r.Body = io.NopCloser(bytes.NewReader(body))
	c, ok := decodeCall(body)
	if !ok {
		g.next.ServeHTTP(w, r)
		return
	}
	g.mu.Lock()
	g.requests[c.Method]++
	g.mu.Unlock()
	if g.delay > 0 {
		time.Sleep(g.delay)
	}
	if g.faults["*"] || g.faults[c.Method] {
		writeFault(w, "A general system error occurred: "+c.Method+" failed on purpose.", "SystemError")
		return
	}

	switch c.Method {
	case "Login":
		if (g.username != "" || g.password != "") && (c.UserName != g.username || c.Password != g.password) {
			writeFault(w, "Cannot complete login due to an incorrect user name or password.", "InvalidLogin")
			return
		}
	case "RetrievePropertiesEx", "ContinueRetrievePropertiesEx", "RetrieveProperties", "Logout":
		if g.session && !g.liveSession(r) {
			writeFault(w, "The session is not authenticated.", "NotAuthenticated")
			return
		}
	}
	if c.Method == "ContinueRetrievePropertiesEx" && g.paging {
		g.continuePage(w, c.Token)
		return
	}

	rec := httptest.NewRecorder()
	g.next.ServeHTTP(rec, r)
	reply := rec.Body.Bytes()

	switch {
	case c.Method == "Login" && rec.Code == http.StatusOK:
		g.mu.Lock()
		g.logins++
		g.mu.Unlock()
		for _, ck := range rec.Result().Cookies() {
			if ck.Name == soap.SessionCookieName {
				g.mu.Lock()
				g.sessions[ck.Value] = true
				g.mu.Unlock()
			}
		}
	case c.Method == "Logout" && rec.Code == http.StatusOK:
		if ck, err := r.Cookie(soap.SessionCookieName); err == nil {
			g.mu.Lock()
			delete(g.sessions, ck.Value)
			g.mu.Unlock()
		}
	case c.Method == "RetrievePropertiesEx" && g.paging && rec.Code == http.StatusOK:
		if head, objects, tail, ok := splitObjects(reply); ok {
			g.mu.Lock()
			g.serial++
			token := fmt.Sprintf("page-%d", g.serial)
			g.pages[token] = &page{
				head:    strings.Replace(head, "RetrievePropertiesExResponse", "ContinueRetrievePropertiesExResponse", 1),
				tail:    strings.Replace(tail, "RetrievePropertiesExResponse", "ContinueRetrievePropertiesExResponse", 1),
				objects: objects,
			}
			g.mu.Unlock()
			reply = []byte(head + "<token>" + token + "</token>" + tail)
		}
	}
	for k, v := range rec.Header() {
		w.Header()[k] = v
	}
	w.Header().Del("Content-Length")
	w.WriteHeader(rec.Code)
	_, _ = w.Write(reply)
}

func (g *gate) liveSession(r *http.Request) bool {
	ck, err := r.Cookie(soap.SessionCookieName)
	if err != nil {
		return false
	}
	g.mu.Lock()
	defer g.mu.Unlock()
	return g.sessions[ck.Value]
}

func (g *gate) continuePage(w http.ResponseWriter, token string) {
	g.mu.Lock()
	p := g.pages[token]
	var object, next string
	if p != nil {
		delete(g.pages, token)
		object, p.objects = p.objects[0], p.objects[1:]
		if len(p.objects) > 0 {
			g.serial++
			next = fmt.Sprintf("page-%d", g.serial)
			g.pages[next] = p
		}
	}
	g.mu.Unlock()
	if p == nil {
		writeFault(w, "The continuation token is not valid.", "InvalidArgument")
		return
	}
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	body := p.head
	if next != "" {
		body += "<token>" + next + "</token>"
	}
	_, _ = io.WriteString(w, body+object+p.tail)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to serve on")
	certFile := flag.String("cert", "", "PEM certificate (HTTPS with -key)")
	keyFile := flag.String("key", "", "PEM private key")
	username := flag.String("username", "", "the only user name Login accepts")
	password := flag.String("password", "", "the only password Login accepts")
	session := flag.Bool("session", true, "fault reads without a live session cookie")
	paging := flag.Bool("page", true, "page property replies one object at a time")
	delay := flag.Duration("delay", 0, "hold every SOAP reply back this long")
	faultList := flag.String("fault", "", `operations that get a fault ("*": all)`)
	noConfig := flag.String("no-config", "", "roles whose machines lose their config")
	machines := flag.Int("machines", 0, "machines per resource pool (0: the model's own)")
	flag.Parse()
	faults := map[string]bool{}
	for _, name := range strings.Split(*faultList, ",") {
		if name = strings.TrimSpace(name); name != "" {
			faults[name] = true
		}
	}

	model := simulator.VPX()
	if *machines > 0 {
		model.Machine = *machines
	}
	must(model.Create(), "creating the model")
	defer model.Remove()

	// The inventory is shaped through an in-process server of the simulator's own; the tests
	// reach the same service through the gate on a listener of ours.
	internal := model.Service.NewServer()
	ctx := context.Background()
	client, err := govmomi.NewClient(ctx, internal.URL, true)
	must(err, "connecting to the simulator")
	inv := shape(ctx, client)
	must(client.Logout(ctx), "logging out")
	internal.Close()
	for _, role := range strings.Split(*noConfig, ",") {
		if role = strings.TrimSpace(role); role == "" {
			continue
		}
		r, ok := inv.VMs[role]
		if !ok {
			log.Fatalf("vcsim: -no-config: no machine has the role %q", role)
		}
		ref := types.ManagedObjectReference{Type: r.Type, Value: r.Value}
		simulator.Map.Get(ref).(*simulator.VirtualMachine).Config = nil
	}
	if *machines > 0 {
		for _, vm := range simulator.Map.All("VirtualMachine") {
			inv.Machines = append(inv.Machines, vm.Reference().Value)
		}
	}

	ln, err := net.Listen("tcp", *listen)
	must(err, "listening")
	server := &http.Server{Handler: &gate{
		next: model.Service.ServeMux, username: *username, password: *password,
		session: *session, paging: *paging, delay: *delay, faults: faults,
		sessions: map[string]bool{}, pages: map[string]*page{}, requests: map[string]int{},
	}}
	scheme := "http"
	if *certFile != "" && *keyFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		must(err, "loading the certificate")
		server.TLSConfig = &tls.Config{Certificates: []tls.Certificate{cert}}
		ln = tls.NewListener(ln, server.TLSConfig)
		scheme = "https"
	}
	inv.URL = scheme + "://" + ln.Addr().String() + "/sdk"
	out, _ := json.Marshal(inv)
	fmt.Println(string(out))

	go func() {
		if err := server.Serve(ln); err != nil && err != http.ErrServerClosed {
			log.Fatalf("vcsim: serving: %v", err)
		}
	}()
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	<-stop
	_ = server.Close()
}
