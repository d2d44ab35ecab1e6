// The browser-facing reverse proxy: forwards to the program, puts the reload script into its
// pages and tells them when the program was rebuilt or its build failed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace frelvo::proxy {

// What one browser may hold of the proxy. A browser opens about six
// connections to one host and one event stream a tab: it never meets these.
struct Limits {
  // Connections served at once; past it a connection gets 503. Fewer when
  // the descriptor limit cannot hold them beside those kept for the tool.
  int connections = 1024;
  // No byte from the browser for this long while the proxy waits for a
  // request, or for more of its body, closes the connection.
  std::chrono::milliseconds idle{60'000};
  // A request head must be whole this long after its first byte (else 408).
  std::chrono::milliseconds head{30'000};
};

// A reverse proxy on threads of its own: one that accepts and one per
// browser connection, plus one that waits for a new program to answer. None
// of them ever runs the tool's cycle or loop.
//
// Every request is forwarded to the target over a kept-alive HTTP/1.1
// connection of its own browser connection, its body streamed, with
// X-Forwarded-For, -Proto and -Host set. WebSocket upgrades and event
// streams pass through as they come. An HTML page (200, not HEAD) gets the
// reload script; every other response passes as the target sent it. While
// no program answers, a request waits up to 10 s and then gets a 502 page
// that holds the script.
class Proxy {
 public:
  // Makes the proxy's listening socket for entry, in the syntax and with the
  // error texts of a listen entry ("listen tcp 127.0.0.1:99999: invalid
  // port"), and starts serving. target is the program's address in the same
  // syntax. heldFd, when >= 0, is the tool's own listening socket for
  // target: its accept queue tells when a program took a connection. The
  // soft descriptor limit is raised (within the hard one) to hold
  // limits.connections beside a reserve for the rest of the tool.
  static std::pair<std::unique_ptr<Proxy>, platform::Error> Start(std::string_view entry,
                                                                  std::string_view target,
                                                                  int heldFd = -1,
                                                                  Limits limits = {});
  // Stops serving: closes every connection and waits for the proxy's threads.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "host:port" (or "unix:/path") that the proxy serves on, the port as bound.
  const std::string& address() const;
  // Browser connections served at once: limits.connections, or fewer.
  int connectionCap() const;

  // A build failed with output: open pages show it in the overlay, and pages
  // that connect later get it too, until the next program starts.
  void BuildFailed(std::string_view output);

  // A new program was started: open pages reload once it accepts a
  // connection on the target (tried every 10 ms for at most 10 s), so that no
  // page reloads onto a refused connection. Returns at once.
  void ProgramStarted();

  // The program ended (and no new one was started): requests wait for the
  // next one at most 10 s, then get the 502 page.
  void ProgramEnded();

  // Files the program serves from disk changed: open pages reload now, or
  // with SwapStyles fetch their stylesheets again in place, keeping their
  // scroll position and input. Return at once.
  void ReloadPages();
  void SwapStyles();

  struct State;

 private:
  explicit Proxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace frelvo::proxy
