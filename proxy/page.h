// What the proxy adds to pages: the reload script, its injection, the build-failure overlay and
// the event frames the script reads.
#pragma once

#include <string>
#include <string_view>

namespace frelvo::proxy {

// The path the proxy answers itself with the event stream; never forwarded.
inline constexpr std::string_view kEventsPath = "/__frelvo/events";

// The script tag put into pages. It opens an EventSource on kEventsPath
// (which reconnects by itself; it is window.__frelvo), dispatches each
// event name through one table of handlers, reloads the page at "reload" or when a
// "hello" names another run of the tool than the first one it saw, and
// shows a "build" event's data (HTML made by OverlayHtml) in a fixed
// monospace layer above the page. At "css" it fetches the page's stylesheets
// again in place, without a reload.
std::string_view ScriptTag();

// True when an Accept header value ranks text/html (or XHTML) at least as
// high as anything else it names, as a browser's navigation does; false for
// "*/*", "application/json" and an empty value.
bool PrefersHtml(std::string_view accept);

// Puts ScriptTag() into a page that passes through in pieces: before the
// last "</body>" (matched without regard to case) that at most kHeldTail
// bytes follow, or at the end when there is none. Every byte goes on at once
// but a partial "</body" at a piece's end and, from a "</body>" on, what
// follows it up to kHeldTail bytes (normally just "</html>"): so a page of
// any size passes with flat memory, and the script is put in exactly once.
class Injector {
 public:
  static constexpr size_t kHeldTail = 64 * 1024;
  // Appends to out what of the page can go on after piece.
  void Feed(std::string_view piece, std::string& out);
  // The page ended: appends what was kept back, with the script.
  void Finish(std::string& out);

 private:
  // Either begins with a whole "</body>" or is shorter than one.
  std::string held_;
};

// The whole of html through an Injector.
void InjectScript(std::string& html);

// The build's output as the overlay's HTML: each line as a terminal would
// show it last (a carriage return writes over the line's start), every
// character escaped, each line of a compiler error ("./main.go:12:2: undefined: x") with its
// file:line in a <b> of its own, under a heading.
std::string OverlayHtml(std::string_view output);

// Event-stream frames: a named event whose data is text, each line of it
// (ended by CR, LF or CRLF) on a "data:" line of its own, so that no text
// can end the event or forge another. name is one of the proxy's own.
std::string EventFrame(std::string_view name, std::string_view text);

// The answer while no program answers on target: a short page with the
// script, so that it reloads when the program is back.
std::string BadGatewayPage(std::string_view target);

}  // namespace frelvo::proxy
