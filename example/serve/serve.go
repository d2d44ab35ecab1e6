// Package serve runs the example's HTTP server until it is interrupted.
package serve

import (
	"context"
	"errors"
	"fmt"
	"html"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// listenRetry is how long listen keeps trying while the address is in use.
// frelvo starts the new build without waiting for the old program to exit,
// so for a moment the old server may still hold the port.
const listenRetry = 5 * time.Second

// page is what a browser gets: the greeting and the build time.
const page = `<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>hello</title></head>
<body style="font-family: sans-serif; margin: 3em">
<h1 id="greeting">%s</h1>
<p>built %s</p>
</body>
</html>
`

// heldFd is the first socket a socket-activating parent hands down.
const heldFd = 3

// Run serves text on addr until SIGINT or SIGTERM arrives, then shuts down.
// It prints one line when it serves and one when it stops.
func Run(addr, text string) error {
	built := buildTime()
	ln, err := heldOrListen(addr)
	if err != nil {
		return err
	}
	srv := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		// A browser gets a page; curl and other clients the plain line.
		if strings.Contains(r.Header.Get("Accept"), "text/html") {
			w.Header().Set("Content-Type", "text/html; charset=utf-8")
			fmt.Fprintf(w, page, html.EscapeString(text), built)
			return
		}
		fmt.Fprintf(w, "%s (built %s)\n", text, built)
	})}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	done := make(chan error, 1)
	go func() { done <- srv.Serve(ln) }()
	fmt.Printf("hello: serving %q on http://%s (pid %d, built %s)\n", text, ln.Addr(), os.Getpid(), built)

	select {
	case sig := <-stop:
		fmt.Printf("hello: %v received, pid %d stopping\n", sig, os.Getpid())
		ctx, cancel := context.WithTimeout(context.Background(), time.Second)
		defer cancel()
		return srv.Shutdown(ctx)
	case err := <-done:
		return err
	}
}

// heldOrListen takes the socket that frelvo holds across restarts (the
// "listen" key of .frelvo.toml) when LISTEN_FDS says there is one and
// LISTEN_PID names this process; otherwise it listens on addr itself.
func heldOrListen(addr string) (net.Listener, error) {
	n, err := strconv.Atoi(os.Getenv("LISTEN_FDS"))
	if err != nil || n < 1 || os.Getenv("LISTEN_PID") != strconv.Itoa(os.Getpid()) {
		return listen(addr)
	}
	// Programs this one starts must not take the socket for theirs.
	for _, name := range []string{"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"} {
		os.Unsetenv(name)
	}
	f := os.NewFile(heldFd, "listen")
	defer f.Close() // FileListener holds a copy of its own
	return net.FileListener(f)
}

// listen retries while the address is in use and gives up after listenRetry.
func listen(addr string) (net.Listener, error) {
	deadline := time.Now().Add(listenRetry)
	for {
		ln, err := net.Listen("tcp", addr)
		if err == nil || !errors.Is(err, syscall.EADDRINUSE) || time.Now().After(deadline) {
			return ln, err
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// buildTime is the modification time of the running executable, which is
// when the build wrote it.
func buildTime() string {
	exe, err := os.Executable()
	if err != nil {
		return "unknown"
	}
	fi, err := os.Stat(exe)
	if err != nil {
		return "unknown"
	}
	return fi.ModTime().Format("15:04:05")
}
