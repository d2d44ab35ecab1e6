// The proxy's bodies, measured: "port" prints a free loopback port, "wait
// ADDR" waits until ADDR answers, "serve ADDR" is the program behind the proxy
// (downloads, uploads, an early-flushed page, a page of any size, a small
// answer); "measure DIRECT PROXY PID OUT [quick]" times each case directly
// and through the proxy, reads frelvo's memory and CPU from /proc/PID, prints
// the figures and writes them as JSON to OUT.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

func main() {
	if len(os.Args) >= 3 && os.Args[1] == "serve" {
		serve(os.Args[2])
		return
	}
	if len(os.Args) == 2 && os.Args[1] == "port" {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		must(err)
		fmt.Println(l.Addr().(*net.TCPAddr).Port)
		l.Close()
		return
	}
	if len(os.Args) == 3 && os.Args[1] == "wait" {
		for i := 0; i < 600; i++ {
			if c, _, res, err := open(os.Args[2], "GET /small HTTP/1.1\r\nHost: b\r\n\r\n"); err == nil {
				c.Close()
				if res.StatusCode == 200 {
					return
				}
			}
			time.Sleep(50 * time.Millisecond)
		}
		must(fmt.Errorf("nothing answers on %s", os.Args[2]))
	}
	if len(os.Args) >= 6 && os.Args[1] == "measure" {
		measure(os.Args[2], os.Args[3], os.Args[4], os.Args[5], len(os.Args) > 6 && os.Args[6] == "quick")
		return
	}
	fmt.Fprintln(os.Stderr, "usage: proxybodies port | wait ADDR | serve ADDR | measure DIRECT PROXY PID OUT [quick]")
	os.Exit(2)
}

var block = bytes.Repeat([]byte("0123456789abcdef"), 1<<16) // 1 MiB

// Writes n bytes of block over and over.
func writeN(w io.Writer, n int64) error {
	for n > 0 {
		k := int64(len(block))
		if n < k {
			k = n
		}
		if _, err := w.Write(block[:k]); err != nil {
			return err
		}
		n -= k
	}
	return nil
}

func serve(addr string) {
	mux := http.NewServeMux()
	mux.HandleFunc("/download", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		writeN(w, n)
	})
	mux.HandleFunc("/upload", func(w http.ResponseWriter, r *http.Request) {
		n, _ := io.Copy(io.Discard, r.Body)
		fmt.Fprintf(w, "%d", n)
	})
	// Flushed at once, finished 300 ms later: the first byte shows how a page streams.
	mux.HandleFunc("/stream", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		io.WriteString(w, "<!DOCTYPE html><html><body><p>first</p>")
		w.(http.Flusher).Flush()
		time.Sleep(300 * time.Millisecond)
		io.WriteString(w, "<p>rest</p></body></html>")
	})
	mux.HandleFunc("/page", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		head, tail := "<!DOCTYPE html><html><body><pre>", "</pre></body></html>"
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		io.WriteString(w, head)
		if writeN(w, n-int64(len(head)+len(tail))) == nil {
			io.WriteString(w, tail)
		}
	})
	mux.HandleFunc("/small", func(w http.ResponseWriter, r *http.Request) {
		io.WriteString(w, "ok")
	})
	srv := &http.Server{Addr: addr, Handler: mux}
	if err := srv.ListenAndServe(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// One request on a fresh connection; the answer's head parsed, its body left to the caller.
func open(addr, request string) (net.Conn, *bufio.Reader, *http.Response, error) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return nil, nil, nil, err
	}
	if _, err := io.WriteString(c, request); err != nil {
		c.Close()
		return nil, nil, nil, err
	}
	br := bufio.NewReaderSize(c, 1<<20)
	res, err := http.ReadResponse(br, nil)
	if err != nil {
		c.Close()
		return nil, nil, nil, err
	}
	return c, br, res, nil
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "proxybodies:", err)
		os.Exit(1)
	}
}

// frelvo's figures from /proc.
type procFigures struct{ rssKiB, hwmKiB, threads int64 }

func readProc(pid string) procFigures {
	data, err := os.ReadFile("/proc/" + pid + "/status")
	must(err)
	var f procFigures
	for _, line := range strings.Split(string(data), "\n") {
		fields := strings.Fields(line)
		if len(fields) < 2 {
			continue
		}
		v, _ := strconv.ParseInt(fields[1], 10, 64)
		switch fields[0] {
		case "VmRSS:":
			f.rssKiB = v
		case "VmHWM:":
			f.hwmKiB = v
		case "Threads:":
			f.threads = v
		}
	}
	return f
}

// Starts a new peak: the kernel's high-water mark is set back to the resident size now.
func resetPeak(pid string) {
	must(os.WriteFile("/proc/"+pid+"/clear_refs", []byte("5"), 0))
}

// frelvo's user and system CPU time, in clock ticks (100 a second).
func cpuTicks(pid string) int64 {
	data, err := os.ReadFile("/proc/" + pid + "/stat")
	must(err)
	s := string(data)
	fields := strings.Fields(s[strings.LastIndexByte(s, ')')+2:])
	u, _ := strconv.ParseInt(fields[11], 10, 64)
	k, _ := strconv.ParseInt(fields[12], 10, 64)
	return u + k
}

func download(addr string, n int64) time.Duration {
	start := time.Now()
	c, br, res, err := open(addr, fmt.Sprintf("GET /download?n=%d HTTP/1.1\r\nHost: b\r\nAccept: */*\r\n\r\n", n))
	must(err)
	defer c.Close()
	got, err := io.CopyBuffer(io.Discard, res.Body, make([]byte, 1<<20))
	must(err)
	_ = br
	if got != n {
		must(fmt.Errorf("download: %d bytes of %d", got, n))
	}
	return time.Since(start)
}

func upload(addr string, n int64) time.Duration {
	start := time.Now()
	c, err := net.Dial("tcp", addr)
	must(err)
	defer c.Close()
	_, err = fmt.Fprintf(c, "POST /upload HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n", n)
	must(err)
	must(writeN(c, n))
	res, err := http.ReadResponse(bufio.NewReader(c), nil)
	must(err)
	body, _ := io.ReadAll(res.Body)
	if string(body) != strconv.FormatInt(n, 10) {
		must(fmt.Errorf("upload: the program read %q of %d", body, n))
	}
	return time.Since(start)
}

// The time from sending the request to the first byte of the page's body.
func firstByte(addr string) time.Duration {
	start := time.Now()
	c, br, res, err := open(addr, "GET /stream HTTP/1.1\r\nHost: b\r\nAccept: text/html\r\n\r\n")
	must(err)
	defer c.Close()
	one := make([]byte, 1)
	_, err = io.ReadFull(res.Body, one)
	must(err)
	d := time.Since(start)
	_ = br
	io.Copy(io.Discard, res.Body)
	return d
}

func median(ds []time.Duration) time.Duration {
	s := append([]time.Duration(nil), ds...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)/2]
}

func p99(ds []time.Duration) time.Duration {
	s := append([]time.Duration(nil), ds...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[(len(s)*99)/100]
}

func mbps(n int64, d time.Duration) float64 { return float64(n) / 1e6 / d.Seconds() }

type throughput struct {
	DirectMBps, ProxiedMBps float64
	FrelvoPeakGrowthKiB     int64
	FrelvoCPUPer100MB       float64 // seconds
}

func measureBodies(what string, direct, proxy, pid string, n int64, rounds int,
	run func(string, int64) time.Duration) throughput {
	var t throughput
	var bestDirect, bestProxy time.Duration
	resetPeak(pid)
	before := readProc(pid)
	ticks := cpuTicks(pid)
	for i := 0; i < rounds; i++ {
		if d := run(direct, n); bestDirect == 0 || d < bestDirect {
			bestDirect = d
		}
		if d := run(proxy, n); bestProxy == 0 || d < bestProxy {
			bestProxy = d
		}
	}
	after := readProc(pid)
	t.DirectMBps = mbps(n, bestDirect)
	t.ProxiedMBps = mbps(n, bestProxy)
	t.FrelvoPeakGrowthKiB = after.hwmKiB - before.rssKiB
	t.FrelvoCPUPer100MB = float64(cpuTicks(pid)-ticks) / 100 / (float64(n) * float64(rounds) / 1e8)
	fmt.Printf("%-9s %d MB, best of %d: direct %.0f MB/s, proxied %.0f MB/s; frelvo's peak +%d KiB over %d KiB, %.3f s CPU per 100 MB\n",
		what, n/1000000, rounds, t.DirectMBps, t.ProxiedMBps, t.FrelvoPeakGrowthKiB, before.rssKiB, t.FrelvoCPUPer100MB)
	return t
}

func measure(direct, proxy, pid, out string, quick bool) {
	results := map[string]any{}
	size := int64(200_000_000)
	rounds := 5
	if quick {
		rounds = 2
	}
	base := readProc(pid)
	results["frelvoIdleKiB"] = base.rssKiB
	fmt.Printf("frelvo at rest: %d KiB resident, %d threads\n", base.rssKiB, base.threads)
	results["download"] = measureBodies("download", direct, proxy, pid, size, rounds, download)
	results["upload"] = measureBodies("upload", direct, proxy, pid, size, rounds, upload)

	// First byte of a page flushed early, alternating direct and proxied.
	var d, p []time.Duration
	for i := 0; i < 40; i++ {
		d = append(d, firstByte(direct))
		p = append(p, firstByte(proxy))
	}
	results["firstByte"] = map[string]float64{
		"directMedianMs": float64(median(d).Microseconds()) / 1000, "proxiedMedianMs": float64(median(p).Microseconds()) / 1000,
		"directP99Ms": float64(p99(d).Microseconds()) / 1000, "proxiedP99Ms": float64(p99(p).Microseconds()) / 1000,
	}
	fmt.Printf("first byte of an early-flushed page, 40 each: direct median %.3f ms (p99 %.3f), proxied median %.3f ms (p99 %.3f), added %.3f ms\n",
		float64(median(d).Microseconds())/1000, float64(p99(d).Microseconds())/1000,
		float64(median(p).Microseconds())/1000, float64(p99(p).Microseconds())/1000,
		float64((median(p)-median(d)).Microseconds())/1000)

	// A 1 GB page through the proxy, which puts the script into it.
	pageSize := int64(1_000_000_000)
	resetPeak(pid)
	before := readProc(pid)
	start := time.Now()
	c, _, res, err := open(proxy, fmt.Sprintf("GET /page?n=%d HTTP/1.1\r\nHost: b\r\nAccept: text/html\r\n\r\n", pageSize))
	must(err)
	var tail bytes.Buffer
	got := int64(0)
	buf := make([]byte, 1<<20)
	for {
		k, err := res.Body.Read(buf)
		got += int64(k)
		tail.Write(buf[:k])
		if tail.Len() > 8192 {
			tail.Next(tail.Len() - 8192)
		}
		if err == io.EOF {
			break
		}
		must(err)
	}
	c.Close()
	took := time.Since(start)
	after := readProc(pid)
	if !strings.Contains(tail.String(), "</script></pre></body></html>") && !strings.Contains(tail.String(), "</script></body></html>") {
		must(fmt.Errorf("1 GB page: no script before its end: %q", tail.String()[max(0, tail.Len()-200):]))
	}
	results["page1GB"] = map[string]any{"bytes": got, "seconds": took.Seconds(), "frelvoPeakKiB": after.hwmKiB, "frelvoBeforeKiB": before.rssKiB}
	fmt.Printf("1 GB page with the script: %d bytes in %.2f s (%.0f MB/s); frelvo's peak %d KiB (before %d KiB)\n",
		got, took.Seconds(), mbps(got, took), after.hwmKiB, before.rssKiB)

	// 1,000 idle keep-alive connections, each served one request first.
	resetPeak(pid)
	before = readProc(pid)
	var conns []net.Conn
	for i := 0; i < 1000; i++ {
		c, br, res, err := open(proxy, "GET /small HTTP/1.1\r\nHost: b\r\n\r\n")
		must(err)
		io.Copy(io.Discard, res.Body)
		_ = br
		conns = append(conns, c)
	}
	time.Sleep(500 * time.Millisecond)
	held := readProc(pid)
	results["idle1000"] = map[string]any{"frelvoRssKiB": held.rssKiB, "frelvoPeakKiB": held.hwmKiB, "frelvoBeforeKiB": before.rssKiB, "threads": held.threads}
	fmt.Printf("1,000 idle connections: frelvo %d KiB resident (peak %d KiB, before %d KiB), %d threads\n",
		held.rssKiB, held.hwmKiB, before.rssKiB, held.threads)

	// The cap: past it, 503 at once.
	busy, served := 0, 0
	var extra []net.Conn
	for i := 0; i < 100; i++ {
		c, _, res, err := open(proxy, "GET /small HTTP/1.1\r\nHost: b\r\n\r\n")
		if err != nil {
			busy++
			continue
		}
		if res.StatusCode == 503 {
			busy++
		} else {
			served++
		}
		io.Copy(io.Discard, res.Body)
		extra = append(extra, c)
	}
	results["past1000"] = map[string]int{"served": served, "answered503": busy}
	fmt.Printf("100 more connections beside them: %d served, %d answered 503\n", served, busy)
	for _, c := range append(conns, extra...) {
		c.Close()
	}

	data, _ := json.MarshalIndent(results, "", "  ")
	must(os.WriteFile(out, append(data, '\n'), 0o644))
}

func max(a, b int) int {
	if a > b {
		return a
	}
	return b
}
