// Command proxyload measures request latency against one HTTP address: each
// of -clients connections sends -n GET requests one after another over
// HTTP/1.1 keep-alive, and the median and 99th percentile of all requests
// are printed as one JSON line. Used by bench/proxy_bench.sh; not a test.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"sync"
	"time"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:8080", "host:port")
	clients := flag.Int("clients", 1, "concurrent connections")
	n := flag.Int("n", 2000, "requests per connection")
	warm := flag.Int("warm", 200, "requests per connection before measuring")
	flag.Parse()

	var mu sync.Mutex
	var all []time.Duration
	var wg sync.WaitGroup
	start := make(chan struct{})
	errs := make(chan error, *clients)
	for c := 0; c < *clients; c++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			conn, err := net.Dial("tcp", *addr)
			if err != nil {
				errs <- err
				return
			}
			defer conn.Close()
			r := bufio.NewReader(conn)
			req := []byte("GET / HTTP/1.1\r\nHost: " + *addr + "\r\nAccept: */*\r\n\r\n")
			one := func() error {
				if _, err := conn.Write(req); err != nil {
					return err
				}
				res, err := http.ReadResponse(r, nil)
				if err != nil {
					return err
				}
				_, err = io.Copy(io.Discard, res.Body)
				res.Body.Close()
				return err
			}
			for i := 0; i < *warm; i++ {
				if err := one(); err != nil {
					errs <- err
					return
				}
			}
			<-start
			mine := make([]time.Duration, 0, *n)
			for i := 0; i < *n; i++ {
				t := time.Now()
				if err := one(); err != nil {
					errs <- err
					return
				}
				mine = append(mine, time.Since(t))
			}
			mu.Lock()
			all = append(all, mine...)
			mu.Unlock()
		}()
	}
	time.Sleep(100 * time.Millisecond)
	close(start)
	wg.Wait()
	close(errs)
	if err := <-errs; err != nil {
		fmt.Fprintln(os.Stderr, "proxyload:", err)
		os.Exit(1)
	}
	sort.Slice(all, func(i, j int) bool { return all[i] < all[j] })
	us := func(d time.Duration) float64 { return float64(d.Nanoseconds()) / 1000 }
	out := map[string]any{
		"requests":  len(all),
		"median_us": us(all[len(all)/2]),
		"p99_us":    us(all[len(all)*99/100]),
	}
	json.NewEncoder(os.Stdout).Encode(out)
}
