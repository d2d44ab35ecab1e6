// Package serve runs the example's HTTP server until it is interrupted.
package serve

import (
	"context"
	"errors"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/signal"
	"syscall"
	"time"
)

// listenRetry is how long Listen keeps trying while the address is in use.
// frelvo starts the new build without waiting for the old program to exit,
// so for a moment the old server may still hold the port.
const listenRetry = 5 * time.Second

// Run serves text on addr until SIGINT or SIGTERM arrives, then shuts down.
// It prints one line when it serves and one when it stops.
func Run(addr, text string) error {
	built := buildTime()
	ln, err := listen(addr)
	if err != nil {
		return err
	}
	srv := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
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
