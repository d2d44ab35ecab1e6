// The proxy between a raw client and a small real upstream server: injection, pass-through,
// streaming, keep-alive, upgrades, event streams, large bodies and the reload events.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "listen/listen.h"
#include "proxy/page.h"
#include "tests/support/wait.h"

namespace frelvo::proxy {
namespace {

using namespace std::chrono_literals;
using frelvo::testing::WaitFor;

// Hands back a connected blocking socket that the caller must close, or -1 when the connect fails.
// The host has to be a numeric IPv4 address, since inet_pton resolves no names.
int dial(const std::string& address) {
  auto [addr, err] = listen::ParseAddress(address);
  EXPECT_FALSE(err) << err.text();
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(addr.port));
  inet_pton(AF_INET, addr.host.c_str(), &in.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of a SIGPIPE that would kill the test process. On an
// error it just stops, and the caller notices by what it reads back.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the text holds want or the peer closes or 20 s pass: longer
// than the proxy's own 10 s wait for a program, so that wait ends first.
std::string readUntil(int fd, std::string_view want, std::string got = "") {
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The search covers all of got, including text the caller passes in, so a match split over
  // several reads is found. The result may run past want: whatever came in the same read stays in
  // it, and callers have to reckon with that.
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 100 ms keeps a silent peer from holding the loop past its deadline,
    // which a blocking read would do.
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Searches for seven bytes that the tests' traffic does not hold, so reading ends only at a close,
// an error or the 20 s deadline. The length is given because the text starts with a NUL, where a
// plain C string would end.
std::string readToEnd(int fd, std::string got = "") {
  return readUntil(fd, std::string_view("\0never\0", 7), std::move(got));
}

// Whether fd has nothing to read for a while.
bool quietFor(int fd, std::chrono::milliseconds span) {
  pollfd p{fd, POLLIN, 0};
  // A close by the peer also wakes poll, so true means that neither data nor the end of the
  // connection came within span.
  return poll(&p, 1, static_cast<int>(span.count())) == 0;
}

// A real HTTP server for the proxy to talk to: each connection runs
// handler on a thread of its own.
class Upstream {
 public:
  explicit Upstream(std::function<void(int)> handler, std::string entry = "127.0.0.1:0")
      : handler_(std::move(handler)) {
    auto [sockets, err] = listen::Sockets::Open({entry});
    EXPECT_FALSE(err) << err.text();
    sockets_ = std::move(sockets);
    sockaddr_in in{};
    socklen_t len = sizeof in;
    // The default entry asks for port 0, so the port the kernel chose is read back here for
    // address().
    getsockname(sockets_.fds()[0], reinterpret_cast<sockaddr*>(&in), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
    acceptor_ = std::thread([this] {
      for (;;) {
        // Blocks until the destructor shuts the listening socket down; accept then fails and the
        // thread ends.
        int fd = accept4(sockets_.fds()[0], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          return;
        }
        // Counted before the handler runs, so a connection that never carries a request counts
        // too. Tests rely on this to prove that the proxy did not connect at all.
        ++accepted_;
        std::lock_guard l(lock_);
        fds_.insert(fd);
        threads_.emplace_back([this, fd] {
          handler_(fd);
          // Taking the descriptor out of the set and closing it happen under one lock. Otherwise
          // the destructor could shut down a number that was already closed and given to another
          // connection.
          std::lock_guard l(lock_);
          fds_.erase(fd);
          close(fd);
        });
      }
    });
  }
  ~Upstream() {
    // The order matters: first stop accepting and join the acceptor, so that neither fds_ nor
    // threads_ can grow any more, then wake the handlers, then join them.
    shutdown(sockets_.fds()[0], SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard l(lock_);
      for (int fd : fds_) {
        // Ends a handler that is blocked on its socket. One that waits on a future is not woken by
        // this, so a test must fulfil its promise before the upstream goes away.
        shutdown(fd, SHUT_RDWR);
      }
    }
    // Joined without lock_, because each handler thread takes that lock to remove its descriptor
    // before it ends.
    for (auto& t : threads_) {
      t.join();
    }
  }
  const std::string& address() const { return address_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> handler_;
  listen::Sockets sockets_;
  std::string address_;
  // Atomic because the test's thread reads it while the acceptor still counts.
  std::atomic<int> accepted_ = 0;
  std::mutex lock_;
  std::set<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

std::unique_ptr<Proxy> startProxy(const std::string& target, int heldFd = -1) {
  auto [proxy, err] = Proxy::Start("127.0.0.1:0", target, heldFd);
  EXPECT_FALSE(err) << err.text();
  // A name from a structured binding is not moved on return by itself, and a unique_ptr cannot be
  // copied.
  return std::move(proxy);
}

// One request on a connection of its own, "Connection: close", the whole answer.
std::string roundTrip(const Proxy& proxy, const std::string& request) {
  int fd = dial(proxy.address());
  sendAll(fd, request);
  // Returns when the proxy closes the connection. If it stays open, this takes the full 20 s of
  // readUntil, so the request should ask for a close or be one that the proxy closes after.
  std::string got = readToEnd(fd);
  close(fd);
  return got;
}

// The blank line that ends the head is included. The response must hold one: otherwise npos + 4
// wraps round to 3 and only the first three bytes come back.
std::string headerOf(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 4);
}

std::string bodyOf(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// A chunked body's data; "<bad chunking>" when it is not one whole such body.
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) {
      return "<bad chunking>";
    }
    // Chunk sizes are hexadecimal: a line "11" announces 17 bytes.
    size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) {
      // After the last chunk exactly one empty line may follow, so trailers or stray bytes behind
      // the body count as bad chunking.
      return body == "\r\n" ? out : "<bad chunking>";
    }
    // The size is checked first, so that the substr behind it starts within the body. The two
    // extra bytes are the line end that closes each chunk.
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") {
      return "<bad chunking>";
    }
    out += body.substr(0, size);
    body.remove_prefix(size + 2);
  }
}

constexpr const char* kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

TEST(ProxyTest, InjectsIntoPagesAndPassesEverythingElse) {
  struct Case {
    std::string name, method, upstream;
    std::string wantBody;  // "" for "passes byte for byte"
  };
  const std::string s(ScriptTag());
  // The length is spelled out because the data holds NUL bytes, and it must agree with the
  // Content-Length of 17 in the case that uses it.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xf3\x48\xcd\xc9\xc9\x07\x00", 17);
  // The script belongs before the last closing body tag, whatever its case, or at the very end
  // when there is none. The upper-case page has two such tags and text after the second, so a
  // search for the first one would fail here.
  const std::vector<Case> cases = {
      {"no body tag", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nETag: \"v1\"\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "hello" + s},
      {"upper-case body", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: TEXT/HTML\r\nContent-Length: 33\r\n\r\n"
       "<BODY>a</BODY><p>b</p></BODY>\r\n\r\n",
       "<BODY>a</BODY><p>b</p>" + s + "</BODY>\r\n\r\n"},
      // With no length, the page goes on chunked.
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\n<body>\r\n7\r\n</body>\r\n0\r\n\r\n",
       "<body>" + s + "</body>"},
      {"until close", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<p>x</p>",
       "<p>x</p>" + s},
      {"compressed upstream", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nETag: \"v1\"\r\n"
       "Content-Length: 17\r\n\r\n" +
           gz,
       ""},
      {"non-HTML", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: \"v1\"\r\n"
       "Content-Length: 9\r\n\r\n{\"a\":\"b\"}",
       ""},
      {"HEAD", "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nETag: \"v1\"\r\nContent-Length: 120\r\n\r\n",
       ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Type: text/html\r\n\r\n",
       ""},
      {"404 page", "GET",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n"
       "<body></body>",
       ""},
  };
  for (const auto& c : cases) {
    Upstream up([&](int fd) {
      readUntil(fd, "\r\n\r\n");
      sendAll(fd, c.upstream);
      if (c.upstream.find("Connection: close") != std::string::npos) {
        // Only the sending half is shut, so the proxy sees the page end while this side can still
        // read.
        shutdown(fd, SHUT_WR);  // the body's end
      }
      // Keeps the connection open until the proxy closes it. Returning at once would close it and
      // blur the cases where the length, not a close, must end the body.
      readToEnd(fd);
    });
    // Made after the upstream and so destroyed before it: the proxy closes its connections first,
    // and that lets the handlers' last read return.
    auto proxy = startProxy(up.address());
    const std::string got =
        roundTrip(*proxy, c.method + " / HTTP/1.1\r\nHost: app\r\nAccept: " + kBrowserAccept +
                              "\r\nConnection: close\r\n\r\n");
    if (c.wantBody.empty()) {
      // The whole response is compared, head included, so a header that is added, dropped,
      // reordered or rewritten fails the case.
      EXPECT_EQ(got, c.upstream) << c.name;
      continue;
    }
    const std::string head = headerOf(got);
    // The injected page is no longer the content that the program's ETag stands for, so the tag
    // must not reach the browser.
    EXPECT_EQ(head.find("ETag"), std::string::npos) << c.name;
    if (c.upstream.find("Content-Length") == std::string::npos) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      EXPECT_EQ(dechunk(bodyOf(got)), c.wantBody) << c.name;
      continue;
    }
    EXPECT_EQ(bodyOf(got), c.wantBody) << c.name;
    // The length has to grow by the script: for the page "hello" it is 5 plus the size of the tag.
    // The old number would make a browser cut the page short.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.wantBody.size()) + "\r\n"),
              std::string::npos)
        << c.name << "\n"
        << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << c.name;
  }
}

TEST(ProxyTest, ForwardedHeadersAndAcceptEncoding) {
  std::promise<std::string> seen;
  std::vector<std::string> requests;
  std::mutex lock;
  Upstream up([&](int fd) {
    std::string req = readUntil(fd, "\r\n\r\n");
    {
      std::lock_guard l(lock);
      // Stored before the answer goes out, so the request is in the list by the time the client
      // has its response.
      requests.push_back(req);
    }
    sendAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto proxy = startProxy(up.address());
  roundTrip(*proxy, std::string("GET /a HTTP/1.1\r\nHost: app.test:3000\r\nAccept: ") +
                        kBrowserAccept + "\r\nAccept-Encoding: gzip, br\r\n\r\n");
  roundTrip(*proxy,
            "GET /b HTTP/1.1\r\nHost: app.test:3000\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n"
            "X-Forwarded-For: 10.0.0.7\r\n\r\n");
  ASSERT_EQ(requests.size(), 2u);
  // For a page the header is removed, so that the program answers uncompressed; a compressed page
  // would pass without the script.
  EXPECT_EQ(requests[0].find("Accept-Encoding"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("X-Forwarded-Proto: http\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("X-Forwarded-Host: app.test:3000\r\n"), std::string::npos)
      << requests[0];
  // A request that does not name text/html keeps its Accept-Encoding, as nothing is to be put into
  // its answer.
  EXPECT_NE(requests[1].find("Accept-Encoding: gzip\r\n"), std::string::npos) << requests[1];
  // An address list that is already there is extended, not replaced: the browser's address goes
  // after 10.0.0.7.
  EXPECT_NE(requests[1].find("X-Forwarded-For: 10.0.0.7, 127.0.0.1\r\n"), std::string::npos)
      << requests[1];
}

TEST(ProxyTest, StreamsBothWaysAndKeepsTheTargetConnection) {
  // Two promises make the sides take turns. The client sends its second part only after the
  // upstream saw the first, and the upstream sends its second chunk only after the client read the
  // first. A proxy that gathers whole bodies stalls at one of them.
  std::promise<void> gotFirstPart, sentFirstPart;
  auto firstPartSeen = gotFirstPart.get_future();
  Upstream up([&](int fd) {
    // The request's body arrives in parts, as the client sends it.
    std::string req = readUntil(fd, "part-one");
    gotFirstPart.set_value();
    req = readUntil(fd, "part-two", req);
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nfirst\r\n");
    sentFirstPart.get_future().wait();
    sendAll(fd, "6\r\nsecond\r\n0\r\n\r\n");
    // The same connection serves the next request.
    readUntil(fd, "GET /again");
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
    readToEnd(fd);
  });
  auto proxy = startProxy(up.address());
  int fd = dial(proxy->address());
  // The length of 16 covers both parts of 8 bytes, so the body is only half there when the
  // upstream must already see it.
  sendAll(fd, "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\npart-one");
  ASSERT_EQ(firstPartSeen.wait_for(10s), std::future_status::ready)
      << "the request body was held back";
  sendAll(fd, "part-two");
  std::string got = readUntil(fd, "first\r\n");
  EXPECT_NE(got.find("first"), std::string::npos) << "the response body was held back:\n" << got;
  sentFirstPart.set_value();
  got = readUntil(fd, "0\r\n\r\n", got);
  EXPECT_NE(got.find("second"), std::string::npos) << got;
  sendAll(fd, "GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(readUntil(fd, "again").find("again"), std::string::npos);
  close(fd);
  // One accepted connection for two requests shows that the target connection was kept and used
  // again.
  EXPECT_EQ(up.accepted(), 1);
}

TEST(ProxyTest, WebSocketAndEventStreamPassThrough) {
  std::promise<void> more;
  // Shared because the handler runs once for each connection, and a plain future could be waited
  // on by only one of them.
  auto moreFuture = more.get_future().share();
  Upstream up([&](int fd) {
    std::string req = readUntil(fd, "\r\n\r\n");
    if (req.find("Upgrade: websocket") != std::string::npos) {
      sendAll(fd,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
      // An echo: bytes back as they come, until the client closes.
      char buf[4096];
      // Ends when the client's close has come through the proxy, which shows that the end of an
      // upgraded connection is passed on too.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        sendAll(fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      return;
    }
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
            "data: one\n\n");
    moreFuture.wait();
    sendAll(fd, "data: two\n\n");
  });
  auto proxy = startProxy(up.address());

  int ws = dial(proxy->address());
  sendAll(ws,
          "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string got = readUntil(ws, "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  // Ten bytes: two of header, four of mask and four of payload. A proxy that unmasked or reframed
  // the data would not bring the same bytes back.
  const std::string frame("\x81\x84\x01\x02\x03\x04qgpc", 10);  // masked text frame
  sendAll(ws, frame);
  EXPECT_EQ(readUntil(ws, "qgpc", ""), frame);
  // Two frames back to back, so the bytes must pass as a plain stream, with no reliance on one
  // frame for each read.
  sendAll(ws, frame + frame);
  EXPECT_EQ(readUntil(ws, frame + frame), frame + frame);
  close(ws);

  int sse = dial(proxy->address());
  sendAll(sse, "GET /events HTTP/1.1\r\nHost: a\r\nAccept: text/event-stream\r\n\r\n");
  got = readUntil(sse, "data: one\n\n");
  EXPECT_NE(got.find("data: one\n\n"), std::string::npos) << "the first event was held back";
  // The second event is released only once the first was read, so a proxy that waits for more data
  // or for the end of the stream fails above.
  more.set_value();
  got = readUntil(sse, "data: two\n\n", got);
  EXPECT_NE(got.find("data: two\n\n"), std::string::npos) << got;
  close(sse);
}

// Reads the peak resident size of this process in KiB, or -1 when it cannot be found. The peak
// only ever rises, so the difference of two readings bounds the growth between them. The test's
// client and upstream live in the same process and count too.
long peakKib() {
  FILE* f = fopen("/proc/self/status", "re");
  char line[256];
  long kib = -1;
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
      break;
    }
  }
  if (f != nullptr) {
    fclose(f);
  }
  return kib;
}

TEST(ProxyTest, HundredMegabytesEachWayWithFlatMemory) {
  constexpr size_t kSize = 100u << 20;
  Upstream up([&](int fd) {
    std::string req = readUntil(fd, "\r\n\r\n");
    std::vector<char> buf(1 << 16, 'x');
    if (req.rfind("POST", 0) == 0) {
      // Part of the body may have come in the same read as the head, so those bytes are taken off
      // what is still to be read.
      size_t left = kSize - (req.size() - req.find("\r\n\r\n") - 4);
      while (left > 0) {
        ssize_t n = read(fd, buf.data(), std::min(left, buf.size()));
        if (n <= 0) {
          return;
        }
        left -= static_cast<size_t>(n);
      }
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // Returning closes this connection although the answer did not announce it. The GET that
      // follows on the same browser connection therefore has to reach the upstream over a new one.
      return;
    }
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(kSize) + "\r\n\r\n");
    // 100 MiB is exactly 1600 blocks of 64 KiB, so the bytes sent match the announced length
    // without a shorter last block.
    for (size_t sent = 0; sent < kSize; sent += buf.size()) {
      sendAll(fd, std::string_view(buf.data(), buf.size()));
    }
  });
  auto proxy = startProxy(up.address());
  const long before = peakKib();

  int fd = dial(proxy->address());
  sendAll(fd,
          "POST /in HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::string block(1 << 16, 'y');
  for (size_t sent = 0; sent < kSize; sent += block.size()) {
    sendAll(fd, block);
  }
  EXPECT_NE(readUntil(fd, "ok").find("\r\n\r\nok"), std::string::npos);

  sendAll(fd, "GET /out HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head = readUntil(fd, "\r\n\r\n");
  // Counts the body bytes that were read along with the head; without them the loop below would
  // wait for bytes that never come.
  size_t got = head.size() - head.find("\r\n\r\n") - 4;
  char buf[1 << 16];
  // Stops by count, not at a close, because the browser connection stays open after the answer.
  while (got < kSize) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  EXPECT_EQ(got, kSize);
  // Passing 200 MB through must not grow the peak by more than a few buffers.
  EXPECT_LT(peakKib() - before, 16 * 1024) << "peak before " << before << " KiB";
}

// An event stream of the proxy; opening gets what came with its hello frame.
int openEvents(const Proxy& proxy, std::string* opening) {
  int fd = dial(proxy.address());
  // Waiting for the hello frame makes sure the stream is open before the test triggers an event,
  // so the event cannot be missed.
  sendAll(fd, std::string("GET ") + std::string(kEventsPath) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  *opening = readUntil(fd, "event: hello\n");
  *opening = readUntil(fd, "\n\n", opening->substr(opening->find("event: hello\n")));
  // opening now starts at the hello frame. Frames that came in the same read are still behind it,
  // so a caller that looks for a later event must search opening as well as the socket.
  return fd;
}

// A listening socket on a free loopback port, as the tool holds one for the
// program; target is its address.
listen::Sockets heldSocket(std::string* target) {
  auto [sockets, err] = listen::Sockets::Open({"127.0.0.1:0"});
  EXPECT_FALSE(err) << err.text();
  sockaddr_in in{};
  socklen_t len = sizeof in;
  getsockname(sockets.fds()[0], reinterpret_cast<sockaddr*>(&in), &len);
  *target = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  // The binding's name has to be moved explicitly; the caller then owns the listening socket and
  // keeps it open as long as it needs.
  return std::move(sockets);
}

TEST(ProxyTest, ReloadOnlyOnceTheNewProgramAccepts) {
  // The program's address as the tool holds it (a held socket that nobody
  // accepts on yet), and as the program itself would listen (nothing there).
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held socket" : "own socket");
    std::string target;
    listen::Sockets sockets = heldSocket(&target);
    if (!held) {
      sockets = listen::Sockets();  // the port is free: connections are refused
    }
    // With a held socket the kernel completes connections into the accept queue though nobody
    // accepts, so a successful connect proves nothing. The proxy gets the descriptor to look at
    // that queue; in the other case a refused connect is sign enough.
    auto proxy = startProxy(target, held ? sockets.fds()[0] : -1);
    std::string opening;
    int events = openEvents(*proxy, &opening);
    EXPECT_EQ(opening.find("event: reload"), std::string::npos);

    proxy->ProgramStarted();
    EXPECT_TRUE(quietFor(events, 300ms)) << "reload before any program accepted";

    // The new program comes up and accepts.
    std::unique_ptr<Upstream> program;
    // Accepting takes a thread of its own, since it blocks until the proxy's attempt is there
    // while the test reads the event stream. One accepted connection, closed at once, is enough to
    // count as a program.
    std::thread acceptor;
    if (held) {
      acceptor = std::thread(
          [fd = sockets.fds()[0]] { close(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); });
    } else {
      program = std::make_unique<Upstream>([](int fd) { readToEnd(fd); }, target);
    }
    // The exact comparison also shows that no other event came between the hello frame and the
    // reload.
    EXPECT_EQ(readUntil(events, "\n\n"), "event: reload\ndata: \n\n");
    // Joined before the sockets go out of scope, as the thread uses their descriptor.
    if (acceptor.joinable()) {
      acceptor.join();
    }
    close(events);
  }
}

TEST(ProxyTest, BuildOutputReachesOpenAndLaterPagesUntilTheNextStart) {
  Upstream up([](int fd) { readToEnd(fd); });
  auto proxy = startProxy(up.address());
  std::string opening;
  int first = openEvents(*proxy, &opening);
  proxy->BuildFailed("./main.go:3:1: syntax error: <x>\n");
  const std::string frame = readUntil(first, "\n\n");
  EXPECT_EQ(frame.rfind("event: build\ndata: ", 0), 0u) << frame;
  // The place in the source is highlighted and the compiler's own angle brackets are escaped, so
  // build output cannot act as markup in the page.
  EXPECT_NE(frame.find("<b style=\"color:#ffd479\">./main.go:3</b>:1: syntax error: &lt;x&gt;"),
            std::string::npos)
      << frame;
  int later = openEvents(*proxy, &opening);
  // The kept build event may already have been read together with the hello frame, so the search
  // goes on from opening.
  EXPECT_NE(readUntil(later, "event: build\n", opening).find("event: build\n"), std::string::npos);
  close(later);
  // The upstream has been accepting all along, so the reload follows soon. The call also drops the
  // kept output, which the last page below checks.
  proxy->ProgramStarted();
  EXPECT_EQ(readUntil(first, "\n\n"), "event: reload\ndata: \n\n");
  close(first);
  int after = openEvents(*proxy, &opening);
  EXPECT_EQ(opening.find("event: build"), std::string::npos) << opening;
  // Both places have to be empty: opening, for an event sent with the hello frame, and the socket,
  // for one sent shortly after.
  EXPECT_TRUE(quietFor(after, 100ms)) << "a build event after the program started";
  close(after);
}

TEST(ProxyTest, RequestWaitsForTheProgramThenGets502) {
  // Nothing listens on the target at first: the request waits for it.
  std::string target;
  listen::Sockets sockets = heldSocket(&target);
  // Dropping the socket frees the port, so the address is known but connections to it are refused
  // until the program below listens there.
  sockets = listen::Sockets();
  auto proxy = startProxy(target);

  int fd = dial(proxy->address());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(quietFor(fd, 300ms));
  {
    Upstream program(
        [](int c) {
          readUntil(c, "\r\n\r\n");
          sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nup");
        },
        target);
    // The request sent before the program existed is answered by it on the same browser
    // connection, without a retry by the client.
    EXPECT_EQ(bodyOf(readToEnd(fd)), "up");
    close(fd);
  }

  // Gone again: after 10 s the page that waits for its return.
  const auto start = std::chrono::steady_clock::now();
  const std::string got = roundTrip(*proxy, std::string("GET / HTTP/1.1\r\nHost: a\r\nAccept: ") +
                                                kBrowserAccept + "\r\nConnection: close\r\n\r\n");
  // One second less than the 10 s wait leaves room for timing, while an immediate 502 on the
  // refused connection still fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;
  EXPECT_NE(bodyOf(got).find(ScriptTag()), std::string::npos);
}

TEST(ProxyTest, AddressErrorsAreThoseOfListen) {
  struct Case {
    std::string entry, target, err;
  };
  // The first two cases fail on the entry, the last one on the target while its entry is valid, so
  // both addresses are checked before serving starts.
  const std::vector<Case> cases = {
      {"127.0.0.1:99999", "127.0.0.1:8080", "listen tcp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1", "127.0.0.1:8080", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:0", "udp:1.2.3.4:53", "listen udp:1.2.3.4:53: unknown scheme \"udp\""},
  };
  for (const auto& c : cases) {
    auto [proxy, err] = Proxy::Start(c.entry, c.target);
    EXPECT_EQ(proxy, nullptr) << c.entry;
    EXPECT_EQ(err.text(), c.err) << c.entry;
  }
}

}  // namespace
}  // namespace frelvo::proxy

namespace frelvo::proxy {
namespace {

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The 16 is the length of "Content-Length: ". Without the header the result is 0, and the number
// ends at the carriage return.
size_t contentLength(const std::string& head) {
  size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

TEST(IntermediaryTest, ContinueAndInterimAnswers) {
  struct Case {
    std::string name, target;
    size_t body;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"small body", "/up", 5, true},
      {"2 MB body", "/up", 2u << 20, true},
      {"early hints", "/hints", 3, false},
  };
  std::atomic<int> sawExpect = 0;
  Upstream up([&](int fd) {
    std::string req = readUntil(fd, "\r\n\r\n");
    if (req.find("Expect:") != std::string::npos) {
      ++sawExpect;
    }
    const size_t want = contentLength(req);
    // Body bytes that came with the head count already; for the small body they may be all of it.
    size_t got = req.size() - req.find("\r\n\r\n") - 4;
    char buf[65536];
    while (got < want) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      got += static_cast<size_t>(n);
    }
    if (req.rfind("POST /hints", 0) == 0) {
      sendAll(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
    }
    // The answer carries the number of body bytes that arrived, so the client can tell that the
    // whole body got through.
    const std::string text = "got " + std::to_string(got);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nConnection: close\r\n\r\n" + text);
  });
  auto proxy = startProxy(up.address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(proxy->address());
    sendAll(fd, "POST " + c.target +
                    " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(c.body) +
                    (c.expect ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n");
    std::string got;
    if (c.expect) {
      // As a client that waits for the go-ahead before it sends the body.
      got = readUntil(fd, "\r\n\r\n");
      EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
      // Cleared so that the text read next starts with what follows the 100 answer.
      got.clear();
    }
    sendAll(fd, std::string(c.body, 'b'));
    got = readToEnd(fd);
    close(fd);
    // Any interim answer comes first, so the body is looked up from the final status line on.
    EXPECT_EQ(bodyOf(got.substr(got.find("HTTP/1.1 200 OK"))), "got " + std::to_string(c.body));
    if (c.target == "/hints") {
      EXPECT_EQ(got.rfind("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", 0), 0u)
          << got;
    }
  }
  // The proxy answers the expectation itself and must remove the header. If it went on, the
  // program could send a second 100 Continue that the browser does not expect.
  EXPECT_EQ(sawExpect, 0) << "the program was asked for a 100 Continue the proxy already sent";
}

TEST(IntermediaryTest, MalformedRequestsAreAnsweredAndNeverForwarded) {
  struct Case {
    std::string name, request, status;
  };
  const std::string bad = "HTTP/1.1 400 Bad Request";
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Ten thousand short lines come to about 119 KB, far less than the single header of 1 MB, so
  // this case tests many fields and the other one huge field.
  for (int i = 0; i < 10'000; ++i) {
    manyHeaders += "X-N" + std::to_string(i) + ": v\r\n";
  }
  manyHeaders += "\r\n";
  // In several of these the two ends could disagree on where the body stops, and the rest would be
  // read as another request. They have to be refused, not repaired or guessed at.
  const std::vector<Case> cases = {
      {"length then chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       bad},
      {"chunked then length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       bad},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
       "hello!",
       bad},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       bad},
      {"coding not ending in chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello", bad},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\n",
       bad},
      {"bad version", "GET / HTTX/1.1\r\nHost: a\r\n\r\n", bad},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", bad},
      {"1 MB header",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1'000'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"10,000 headers", manyHeaders, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  Upstream up([](int fd) { readToEnd(fd); });
  auto proxy = startProxy(up.address());
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string got = roundTrip(*proxy, c.request);
    EXPECT_EQ(statusLine(got), c.status) << c.name;
    // After such a request it is unclear where a next one would start, so the connection cannot be
    // used again.
    EXPECT_NE(headerOf(got).find("Connection: close\r\n"), std::string::npos) << c.name;
    // The bound lies below the 10 s wait for a program and the 20 s of the reader, so a connection
    // that is left open fails instead of passing late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name << ": not closed";
  }
  // Not even a connection may be opened. That includes the bad chunk size, where the head is in
  // order and only the body is broken.
  EXPECT_EQ(up.accepted(), 0) << "a malformed request reached the program";
}

TEST(IntermediaryTest, BytesPastTheProgramsLengthAreDropped) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "sent after the answer" : "sent with the answer");
    Upstream up([&](int fd) {
      std::string req = readUntil(fd, "\r\n\r\n");
      // Shaped as a complete response: if the proxy used this connection again, these bytes would
      // be taken for the answer to the next request.
      const std::string extra = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nforge";
      if (later) {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The pause lets the proxy finish with the first answer before the extra bytes come, so
        // they meet an idle connection instead of the tail of a body.
        std::this_thread::sleep_for(50ms);
        sendAll(fd, extra);
      } else {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + extra);
      }
      readToEnd(fd);
    });
    auto proxy = startProxy(up.address());
    int fd = dial(proxy->address());
    sendAll(fd, "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string first = readUntil(fd, "\r\n\r\nok");
    EXPECT_EQ(bodyOf(first), "ok");
    // Longer than the upstream's 50 ms, so the extra bytes are there before the second request is
    // sent.
    std::this_thread::sleep_for(200ms);
    sendAll(fd, "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string second = readToEnd(fd);
    close(fd);
    EXPECT_EQ(statusLine(second), "HTTP/1.1 200 OK") << second;
    EXPECT_EQ(bodyOf(second), "ok");
    // The second request must come over a new connection, as the one with leftover bytes is given
    // up.
    EXPECT_EQ(up.accepted(), 2);
  }
}

TEST(IntermediaryTest, PagesStreamWithTheScript) {
  const std::string s(ScriptTag());
  struct Variant {
    std::string name;
    bool chunked;
    std::string version;
  };
  for (const auto& [name, chunked, version] :
       std::vector<Variant>{{"with a length", false, "1.1"},
                            {"chunked", true, "1.1"},
                            {"chunked, to an HTTP/1.0 browser", true, "1.0"}}) {
    SCOPED_TRACE(name);
    std::promise<void> release;
    auto released = release.get_future().share();
    Upstream up([&](int fd) {
      readUntil(fd, "\r\n\r\n");
      // The first part is 17 bytes and the second 14. That gives the chunk sizes 11 and e in
      // hexadecimal below, and 31 for the version with a length; a change to either text must
      // change them all.
      const std::string a = "<html><body>first", b = "</body></html>";
      if (chunked) {
        sendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                "11\r\n" +
                    a + "\r\n");
        released.wait();
        sendAll(fd, "e\r\n" + b + "\r\n0\r\n\r\n");
      } else {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 31\r\n\r\n" + a);
        released.wait();
        sendAll(fd, b);
      }
      readToEnd(fd);
    });
    auto proxy = startProxy(up.address());
    int fd = dial(proxy->address());
    sendAll(fd, "GET / HTTP/" + version + "\r\nHost: a\r\nConnection: close\r\n\r\n");
    // The upstream holds the second part back until this has been read, so a proxy that collects
    // the page before it injects the script fails here.
    std::string got = readUntil(fd, "first");
    EXPECT_NE(got.find("<html><body>first"), std::string::npos) << "the page's start was held:\n"
                                                                << got;
    release.set_value();
    // Each form ends in its own way: by the close for HTTP/1.0, by the last chunk for a chunked
    // page, and at the last tag for one with a length.
    got = version == "1.0" ? readToEnd(fd, got)
                           : readUntil(fd, chunked ? "0\r\n\r\n" : "</html>", got);
    close(fd);
    const std::string want = "<html><body>first" + s + "</body></html>";
    if (version == "1.0") {
      // No chunks for a browser that cannot read them: the body ends with the connection.
      EXPECT_EQ(headerOf(got).find("Transfer-Encoding"), std::string::npos) << got;
      EXPECT_EQ(bodyOf(got), want);
    } else if (chunked) {
      EXPECT_EQ(dechunk(bodyOf(got)), want);
    } else {
      EXPECT_EQ(bodyOf(got), want);
      // The proxy had to state this length before it saw the end of the page, so it must count the
      // script in from the start.
      EXPECT_EQ(contentLength(headerOf(got)), want.size());
    }
  }
}

TEST(IntermediaryTest, HundredMegabytePageWithFlatMemory) {
  constexpr size_t kSize = 100u << 20;
  const std::string end = "</body></html>";
  Upstream up([&](int fd) {
    readUntil(fd, "\r\n\r\n");
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(kSize) + "\r\n\r\n<html><body>");
    std::string block(1 << 16, 'p');
    // Starts at the 12 bytes of "<html><body>" that went out with the head.
    size_t sent = 12;
    // Whole blocks go out while the closing tags still fit behind them. Here that is 1599 blocks,
    // and the line after the loop fills the remaining 65,524 bytes with 65,510 of text and the 14
    // of the tags.
    while (sent + block.size() + end.size() <= kSize) {
      sendAll(fd, block);
      sent += block.size();
    }
    sendAll(fd, std::string(kSize - sent - end.size(), 'p') + end);
    readToEnd(fd);
  });
  auto proxy = startProxy(up.address());
  const long before = peakKib();
  int fd = dial(proxy->address());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head = readUntil(fd, "\r\n\r\n");
  const size_t want = kSize + ScriptTag().size();
  EXPECT_EQ(contentLength(head), want);
  // The body, of which the last bytes are kept.
  std::string tail = bodyOf(head);
  size_t got = tail.size();
  const size_t keep = ScriptTag().size() + end.size();
  std::vector<char> buf(1 << 16);
  while (got < want) {
    ssize_t n = read(fd, buf.data(), std::min(buf.size(), want - got));
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
    tail.append(buf.data(), static_cast<size_t>(n));
    // Keeps the test's own memory small: past 128 KiB the collected text is cut back to the bytes
    // that the final check needs.
    if (tail.size() > 2 * buf.size()) {
      tail.erase(0, tail.size() - keep);
    }
  }
  close(fd);
  EXPECT_EQ(got, want);
  // Has to stop the test here, since the subtraction in the next line would wrap round on a
  // shorter tail.
  ASSERT_GE(tail.size(), keep);
  EXPECT_EQ(tail.substr(tail.size() - keep), std::string(ScriptTag()) + end);
  EXPECT_LT(peakKib() - before, 16 * 1024) << "peak before " << before << " KiB";
}

TEST(IntermediaryTest, ConnectionCapIdleBoundAndSlowHeads) {
  std::promise<std::string> stalled;
  Upstream up([&](int fd) {
    std::string req = readUntil(fd, "\r\n\r\n");
    if (req.rfind("POST", 0) == 0) {
      stalled.set_value(readToEnd(fd, req));  // returns when the proxy closes
      return;
    }
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    readToEnd(fd);
  });
  // Four connections, 400 ms idle and 600 ms for a head. The bounds are small so that the test can
  // meet each of them quickly.
  auto [proxy, err] = Proxy::Start("127.0.0.1:0", up.address(), -1, {4, 400ms, 600ms});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(proxy->connectionCap(), 4);

  // Four connections are served; a fifth gets 503 at once.
  std::vector<int> held;
  // Each connection stays open after its answer and so holds its place. All four and the fifth
  // must fit into the first one's 400 ms of idling, or the cap would have room again.
  for (int i = 0; i < 4; ++i) {
    held.push_back(dial(proxy->address()));
    sendAll(held.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(readUntil(held.back(), "ok").find("\r\n\r\nok"), std::string::npos);
  }
  std::string over = roundTrip(*proxy, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(statusLine(over), "HTTP/1.1 503 Service Unavailable") << over;

  // Idle past the bound, each of them is closed, and the cap has room again.
  for (int fd : held) {
    const auto start = std::chrono::steady_clock::now();
    // An idle connection is closed without a word: there is no request to which an error answer
    // could belong.
    EXPECT_EQ(readToEnd(fd), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    close(fd);
  }
  // Tried repeatedly, because the client may see the close a moment before the proxy counts the
  // place as free.
  EXPECT_TRUE(WaitFor(
      [&] {
        return statusLine(
                   roundTrip(*proxy, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) ==
               "HTTP/1.1 200 OK";
      },
      5s));

  // A head that trickles in gets 408 when its time is up.
  int slow = dial(proxy->address());
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  sendAll(slow, "GET / HTTP/1.1\r\n");
  // A line every 100 ms stays well within the idle bound of 400 ms, so only the 600 ms for the
  // whole head can end this. The loop stops when the answer arrives, or after about 3 s if none
  // does.
  for (int i = 0; i < 30 && quietFor(slow, 100ms); ++i) {
    sendAll(slow, "X-Slow: y\r\n");
  }
  got = readToEnd(slow);
  close(slow);
  EXPECT_EQ(statusLine(got), "HTTP/1.1 408 Request Timeout") << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A body that stops coming: the program's connection is closed with the
  // body short, and never gets an end.
  int post = dial(proxy->address());
  // Announces ten bytes and sends three, then nothing, so the idle bound applies in the middle of
  // a body.
  sendAll(post, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  auto seen = stalled.get_future();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  const std::string body = seen.get();
  // The program must be able to tell that the body is incomplete: it gets the three bytes and then
  // a close, with nothing made up to fill the announced length.
  EXPECT_EQ(body.substr(body.find("\r\n\r\n") + 4), "abc");
  EXPECT_EQ(readToEnd(post), "");
  close(post);
}

// The cap that the descriptor limit soft/hard leaves, and the soft limit then, in a child:
// the limits set there must not reach the test's own process.
void capUnder(rlim_t soft, rlim_t hard, int wantCap, rlim_t wantSoft) {
  rlimit lim{soft, hard};
  // Also lowers the hard limit, which a process without privileges cannot raise again; this is why
  // it runs in a child.
  setrlimit(RLIMIT_NOFILE, &lim);
  auto [proxy, err] = Proxy::Start("127.0.0.1:0", "127.0.0.1:9", -1);
  getrlimit(RLIMIT_NOFILE, &lim);
  // The exit status carries the result of the three checks to the parent, where EXPECT_EXIT reads
  // it.
  std::exit(!err && proxy->connectionCap() == wantCap && lim.rlim_cur == wantSoft ? 0 : 1);
}

TEST(IntermediaryTest, DescriptorsKeptForTheTool) {
  // 256 of 600 kept for the tool, four a connection; of 200, half.
  EXPECT_EXIT(capUnder(600, 600, 86, 600), ::testing::ExitedWithCode(0), "");
  // The reserve of 256 would exceed the whole limit here, so half is kept: the other 100 at four
  // each make 25.
  EXPECT_EXIT(capUnder(200, 200, 25, 200), ::testing::ExitedWithCode(0), "");
  // Raised as far as 1024 connections need, not to the hard limit.
  EXPECT_EXIT(capUnder(1024, 8192, 1024, 256 + 4 * 1024), ::testing::ExitedWithCode(0), "");
}

TEST(IntermediaryTest, DeadProgramWithAHeldSocketGets502AfterTheWait) {
  std::string target;
  listen::Sockets sockets = heldSocket(&target);
  auto proxy = startProxy(target, sockets.fds()[0]);
  std::string opening;
  int events = openEvents(*proxy, &opening);
  // A program starts, takes the probe and answers...
  proxy->ProgramStarted();
  // Blocks until the proxy's attempt is queued and then takes it, as a started program would; the
  // reload event follows from that.
  close(accept4(sockets.fds()[0], nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(readUntil(events, "\n\n"), "event: reload\ndata: \n\n");
  close(events);
  // ...and then ends: a request already queued in the held socket and one
  // made after the end both get the page after the wait.
  int before = dial(proxy->address());
  // Nobody accepts any more, yet the kernel takes the connection into the held socket's queue. The
  // proxy sees a connect that worked and an answer that does not come.
  sendAll(before, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(quietFor(before, 300ms));
  // Both waits are measured from the program's end, so the time that the first request had already
  // waited does not shorten its turn.
  const auto ended = std::chrono::steady_clock::now();
  proxy->ProgramEnded();
  int after = dial(proxy->address());
  sendAll(after, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Read one after the other, but the two requests wait side by side in the proxy. The second must
  // therefore also be answered within 12 s, not after another full wait.
  for (int fd : {before, after}) {
    const std::string got = readToEnd(fd);
    close(fd);
    EXPECT_EQ(statusLine(got), "HTTP/1.1 502 Bad Gateway") << got;
    const auto waited = std::chrono::steady_clock::now() - ended;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 12s);
  }
}

}  // namespace
}  // namespace frelvo::proxy
