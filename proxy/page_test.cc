// The script's place in a page, the Accept rule, the overlay's escaping and the event frames.
#include "proxy/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frelvo::proxy {
namespace {

// The script belongs right before the last "</body>", matched in either letter case, or at the end
// when the page has none. An escaped or cut short tag does not count. InjectScript on a whole page
// and Injector on its pieces must agree byte for byte.
TEST(PageTest, ScriptGoesBeforeTheLastBodyClose) {
  const std::string s(ScriptTag());
  struct Case {
    std::string html, want;
  };
  const std::vector<Case> cases = {
      {"<p>hi</p>", "<p>hi</p>" + s},
      {"", s},
      {"<body>a</body></html>", "<body>a" + s + "</body></html>"},
      {"<BODY>a</BODY>\n</HTML>", "<BODY>a" + s + "</BODY>\n</HTML>"},
      {"<body><pre>&lt;/body&gt; </body></pre>x</Body>",
       "<body><pre>&lt;/body&gt; </body></pre>x" + s + "</Body>"},
      {"</body", "</body" + s},  // cut short: no closing tag
  };
  for (auto c : cases) {
    std::string html = c.html;
    InjectScript(html);
    EXPECT_EQ(html, c.want) << c.html;
    // The same page in pieces of every size gives the same bytes.
    for (size_t size = 1; size < c.html.size(); ++size) {
      // A new injector for each size, since it keeps held bytes from one Feed to the next. The
      // empty page never gets here and is checked through InjectScript alone.
      Injector injector;
      std::string out;
      for (size_t at = 0; at < c.html.size(); at += size) {
        injector.Feed(std::string_view(c.html).substr(at, size), out);
      }
      injector.Finish(out);
      EXPECT_EQ(out, c.want) << c.html << " in pieces of " << size;
    }
  }
}

TEST(PageTest, InjectorPassesBytesOnAtOnce) {
  const std::string s(ScriptTag());
  Injector injector;
  std::string out;
  // The trailing "</bo" may still grow into "</body>", so it cannot be sent before the next piece
  // decides.
  injector.Feed("<html><body>ab</bo", out);
  EXPECT_EQ(out, "<html><body>ab");  // only the partial tag waits
  injector.Feed("DY></html>", out);
  EXPECT_EQ(out, "<html><body>ab");  // the tag and its short tail wait
  injector.Feed("<p>more</p>", out);
  EXPECT_EQ(out, "<html><body>ab");
  // Only the end of the input settles that the held tag was the last one. The script then goes in
  // front of it, and the tag keeps its own spelling.
  injector.Finish(out);
  EXPECT_EQ(out, "<html><body>ab" + s + "</boDY></html><p>more</p>");

  // A "</body>" that too much follows is not the page's end: it goes on,
  // and the script comes at the end. A long page keeps nothing back.
  Injector far;
  out.clear();
  // One byte more than kHeldTail, so the held tag has to be let go.
  const std::string tail(Injector::kHeldTail + 1, 'x');
  far.Feed("<body>\"</body>\"", out);
  far.Feed(tail, out);
  EXPECT_EQ(out, "<body>\"</body>\"" + tail);
  const std::string block(1 << 20, 'y');
  for (int i = 0; i < 16; ++i) {
    far.Feed(block, out);
    // The 15 is the length of the opening piece: 6 for "<body>", 7 for "</body>" and 2 quotes. An
    // exact size after each block shows that nothing is held back.
    EXPECT_EQ(out.size(), 15 + tail.size() + block.size() * (i + 1));
  }
  far.Finish(out);
  EXPECT_EQ(out.substr(out.size() - s.size()), s);
}

// HTML has to be named and weigh no less than the other types: 0.5 loses to JSON's implied 1,
// while a tie with image/png wins. A bare wildcard is not enough.
TEST(PageTest, PrefersHtml) {
  struct Case {
    std::string accept;
    bool want;
  };
  const std::vector<Case> cases = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
       true},
      {"TEXT/HTML", true},
      {"application/xhtml+xml", true},
      {"text/html;q=0.5, application/json", false},
      {"application/json, text/html;q=0.9", false},
      {"text/html;q=0", false},
      {"*/*", false},
      {"", false},
      {"text/event-stream", false},
      {"image/png, text/html; q=1.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefersHtml(c.accept), c.want) << c.accept;
  }
}

// The mark covers path and line number, while the column stays outside it. Escaping must not
// disturb the mark's own tags.
TEST(PageTest, OverlayEscapesAndMarksEachErrorLocation) {
  const std::string html = OverlayHtml(
      "CombinedOutput failed: exit status 1; output: # example.com/hello\n"
      "./main.go:16:18: syntax error: unexpected <, expected \"&\"\n"
      "serve/serve.go:7: x := 'a'\n"
      "note: see a b:3: not a location\n");
  // The 6 skips "</div>" itself, so the comparison covers the whole output after the heading.
  const size_t body = html.find("</div>") + 6;
  EXPECT_EQ(html.substr(body),
            "CombinedOutput failed: exit status 1; output: # example.com/hello\n"
            "<b style=\"color:#ffd479\">./main.go:16</b>:18: syntax error: unexpected &lt;, "
            "expected &quot;&amp;&quot;\n"
            "<b style=\"color:#ffd479\">serve/serve.go:7</b>: x := &#39;a&#39;\n"
            "note: see a b:3: not a location\n");
  EXPECT_NE(html.find("the build failed"), std::string::npos);
}

// A lone CR ends a line in an event stream just as LF and CRLF do, so "\r\r\n\n" holds three line
// ends and gives four data lines. Empty text still needs its one data line, because browsers drop
// an event that has none.
TEST(PageTest, EventFramesSplitEveryLineEnd) {
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"reload", "", "event: reload\ndata: \n\n"},
      {"build", "a\nb", "event: build\ndata: a\ndata: b\n\n"},
      {"build", "a\n", "event: build\ndata: a\ndata: \n\n"},
      {"build", "a\r\nb\rc", "event: build\ndata: a\ndata: b\ndata: c\n\n"},
      {"build", "\r\r\n\n", "event: build\ndata: \ndata: \ndata: \ndata: \n\n"},
      // Output that tries to end the event and start one of its own.
      {"build", "x\revent: reload\r\r",
       "event: build\ndata: x\ndata: event: reload\ndata: \ndata: \n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventFrame(c.name, c.text), c.want) << c.text;
  }
}

// A CR moves back to the first column and erases nothing: "xy" over "abcdef" leaves "cdef"
// standing. Locations are marked after this, so an overwritten one gets no mark.
TEST(PageTest, OverlayShowsEachLineAsTheTerminalLeavesIt) {
  struct Case {
    std::string output, want;
  };
  const std::vector<Case> cases = {
      {"generating 10%\rgenerating 100%\ndone", "generating 100%\ndone"},
      {"abcdef\rxy", "xycdef"},
      {"line\r\nnext\r", "line\nnext"},
      {"\xc3\xa9t\xc3\xa9\r\xe2\x9c\x93", "\xe2\x9c\x93t\xc3\xa9"},  // one column per character
      {"x\revent: reload\r\r", "event: reload"},
      {"./main.go:3:1: bad\r./main.go:4:2: worse",
       "<b style=\"color:#ffd479\">./main.go:4</b>:2: worse"},
  };
  for (const auto& c : cases) {
    const std::string html = OverlayHtml(c.output);
    EXPECT_EQ(html.substr(html.find("</div>") + 6), c.want) << c.output;
  }
}

// Connection::badGateway sends this page through reply, which runs no Injector, so the page must
// carry the script itself.
TEST(PageTest, BadGatewayPageHoldsTheScript) {
  const std::string page = BadGatewayPage("127.0.0.1:8080");
  EXPECT_NE(page.find("127.0.0.1:8080"), std::string::npos);
  EXPECT_NE(page.find(ScriptTag()), std::string::npos);
}

}  // namespace
}  // namespace frelvo::proxy
