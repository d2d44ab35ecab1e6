// Package serve runs the example's HTTP server until it is interrupted.
package serve

import (
	"context"
	"errors"
	"fmt"
	"html/template"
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

// pagePath is the page a browser gets, parsed once at start-up: a save of
// it needs a restart, not a build (restartFile). staticDir is served from
// disk at every request: a save of a file in it needs neither (reloadFile).
const (
	pagePath  = "templates/page.html"
	staticDir = "static"
)

// fallbackPage stands in when the template is missing or does not parse.
const fallbackPage = `<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>hello</title></head>
<body style="font-family: sans-serif; margin: 3em">
<h1 id="greeting">{{.Greeting}}</h1>
<p>built {{.Built}}</p>
</body>
</html>
`

// loadPage parses the page template, or the fallback with a line saying why.
func loadPage() *template.Template {
	t, err := template.ParseFiles(pagePath)
	if err != nil {
		fmt.Fprintln(os.Stderr, "hello:", err)
		return template.Must(template.New("page").Parse(fallbackPage))
	}
	return t
}

// heldFd is the first socket a socket-activating parent hands down.
const heldFd = 3

// Run serves text on addr until SIGINT or SIGTERM arrives, then shuts down.
// It prints one line when it serves and one when it stops.
func Run(addr, text string) error {
	built := buildTime()
	page := loadPage()
	ln, err := heldOrListen(addr)
	if err != nil {
		return err
	}
	mux := http.NewServeMux()
	mux.Handle("/static/", http.StripPrefix("/static/", http.FileServer(http.Dir(staticDir))))
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		// A browser gets a page; curl and other clients the plain line.
		if strings.Contains(r.Header.Get("Accept"), "text/html") {
			w.Header().Set("Content-Type", "text/html; charset=utf-8")
			page.Execute(w, struct{ Greeting, Built string }{text, built})
			return
		}
		fmt.Fprintf(w, "%s (built %s)\n", text, built)
	})
	srv := &http.Server{Handler: mux}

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
