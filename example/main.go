// Command hello is the example project for frelvo: a small HTTP server on
// 127.0.0.1 that answers with a greeting and the time it was built.
//
// Run it under frelvo (frelvo initconf, then frelvo run), change the greeting
// below, save, and the server is rebuilt and restarted.
package main

import (
	"fmt"
	"os"

	"example.com/hello/serve"
)

// greeting is what the server answers. Edit it and save to see a rebuild.
const greeting = "Hello from the frelvo example!"

func main() {
	addr := os.Getenv("HELLO_ADDR")
	if addr == "" {
		addr = "127.0.0.1:8080"
	}
	if err := serve.Run(addr, greeting); err != nil {
		fmt.Fprintln(os.Stderr, "hello:", err)
		os.Exit(1)
	}
}
