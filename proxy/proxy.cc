// The proxy's threads: accepting, forwarding one browser connection, the event stream and the
// wait for a new program.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "listen/listen.h"
#include "proxy/fd_stream.h"
#include "proxy/http_io.h"
#include "proxy/page.h"

namespace frelvo::proxy {

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::milliseconds(10);
constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Bodies pass in chunks, so their size needs no limit. (Beast 1.74 takes an
// empty limit as exceeded, so the largest one stands for none.)
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

void noDelay(int fd) {
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The target's socket address, found once.
struct Dial {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // as configured, for the 502 page
};

std::pair<Dial, platform::Error> resolveTarget(std::string_view entry) {
  auto [addr, err] = listen::ParseAddress(entry);
  Dial dial;
  dial.text = std::string(entry);
  if (err) {
    return {dial, err};
  }
  if (addr.kind == listen::Address::Kind::kUnix) {
    auto* un = reinterpret_cast<sockaddr_un*>(&dial.addr);
    un->sun_family = AF_UNIX;
    if (addr.path.size() >= sizeof un->sun_path) {
      return {dial, platform::Errorf("dial unix {}: file name too long", addr.path)};
    }
    memcpy(un->sun_path, addr.path.c_str(), addr.path.size() + 1);
    dial.len = sizeof(sockaddr_un);
    return {dial, platform::Error()};
  }
  // Every interface: the program answers on loopback too.
  std::string host = addr.host.empty() ? "127.0.0.1" : addr.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(addr.port);
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0 || !list) {
    return {dial, platform::Errorf("dial tcp {}: lookup {}: no such host", entry, host)};
  }
  memcpy(&dial.addr, list->ai_addr, list->ai_addrlen);
  dial.len = list->ai_addrlen;
  freeaddrinfo(list);
  return {dial, platform::Error()};
}

// A connected socket to the target, or -1 when it refuses or is not there.
int connectOnce(const Dial& dial) {
  int fd = ::socket(dial.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&dial.addr), dial.len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  if (dial.addr.ss_family != AF_UNIX) {
    noDelay(fd);
  }
  return fd;
}

// The length of the accept queue of a listening TCP socket; -1 when the
// socket tells none (a path socket).
int acceptQueue(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return -1;
  }
  return static_cast<int>(info.tcpi_unacked);  // a listening socket's queue length
}

bool isHtml(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') {
    type.remove_suffix(1);
  }
  return boost::beast::iequals(type, "text/html");
}

bool hasToken(std::string_view list, std::string_view token) {
  for (auto part : http::token_list(list)) {
    if (boost::beast::iequals(part, token)) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Proxy::State : std::enable_shared_from_this<Proxy::State> {
  listen::Sockets socket;
  std::string address;
  Dial target;
  int heldFd = -1;
  std::string boot;  // names this run of the tool in each page's "hello"

  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  int threads = 0;          // connection threads still running
  std::set<int> open;       // every connection's descriptors, to wake them at the end
  std::set<int> listeners;  // the event streams' browser sockets
  std::string buildFrame;   // the last failed build's event, until a program starts
  uint64_t generation = 0;  // counts ProgramStarted
  // The last started program took a connection. Set under the lock with the
  // generation; read without it on every request.
  std::atomic<bool> answering = false;
  std::thread acceptor;
  std::thread prober;

  void track(int fd) {
    std::lock_guard l(lock);
    open.insert(fd);
  }
  void untrack(int fd) {
    std::lock_guard l(lock);
    open.erase(fd);
  }
  bool isAnswering() const { return answering.load(std::memory_order_relaxed); }

  // Sends frame to every open event stream; a page that does not read is
  // skipped, never waited for.
  void broadcastLocked(std::string_view frame) {
    for (int fd : listeners) {
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void acceptLoop();
  void serve(int fd, const std::string& peer);
  void serveEvents(int fd);
  void probeLoop();
  // A connection to the target, waiting for it until deadline; -1 past it.
  int connectWaiting(Clock::time_point deadline);
  // Whether a program took probe from the held socket's queue by deadline.
  bool acceptedBy(Clock::time_point deadline);
};

void Proxy::State::acceptLoop() {
  int lfd = socket.fds()[0];
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard l(lock);
        if (!stopping) {
          continue;
        }
      }
      return;
    }
    std::string ip;
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
      noDelay(fd);
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
      ip = text;
    } else if (peer.ss_family == AF_INET6) {
      noDelay(fd);
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
      ip = text;
    }
    {
      std::lock_guard l(lock);
      if (stopping) {
        ::close(fd);
        return;
      }
      open.insert(fd);
      ++threads;
    }
    // The thread holds the state: it may still be unlocking when the
    // destructor, woken by its count, returns.
    std::thread([self = shared_from_this(), fd, ip = std::move(ip)] {
      self->serve(fd, ip);
      std::lock_guard l(self->lock);
      self->open.erase(fd);
      ::close(fd);
      if (--self->threads == 0) {
        self->changed.notify_all();
      }
    }).detach();
  }
}

int Proxy::State::connectWaiting(Clock::time_point deadline) {
  for (;;) {
    if (int fd = connectOnce(target); fd >= 0) {
      return fd;
    }
    std::unique_lock l(lock);
    if (stopping || Clock::now() >= deadline) {
      return -1;
    }
    changed.wait_for(l, std::chrono::milliseconds(25));
  }
}

void Proxy::State::serveEvents(int fd) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "X-Accel-Buffering: no\r\n\r\nretry: 1000\n\n";
  head += EventFrame("hello", boot);
  {
    // Under the lock, so that no event falls between the replay and the registration.
    std::lock_guard l(lock);
    head += buildFrame;
    if (!sendAll(fd, head)) {
      return;
    }
    listeners.insert(fd);
  }
  // Whatever the page sends is ignored; its end is the stream's end.
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
  }
  std::lock_guard l(lock);
  listeners.erase(fd);
}

void Proxy::State::serve(int cfd, const std::string& peer) {
  FdStream client(cfd);
  boost::beast::flat_buffer cbuf;
  int ufd = -1;
  boost::beast::flat_buffer ubuf;
  auto dropUpstream = [&] {
    if (ufd >= 0) {
      untrack(ufd);
      ::close(ufd);
      ufd = -1;
    }
    ubuf.consume(ubuf.size());
  };
  auto badGateway = [&] {
    http::response<http::string_body> res{http::status::bad_gateway, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    res.body() = BadGatewayPage(target.text);
    res.prepare_payload();
    error_code ec;
    httpio::Write(client, res, ec);
  };
  std::vector<char> chunk(kChunk);

  for (;;) {
    http::request_parser<http::buffer_body> req;
    req.header_limit(kHeaderLimit);
    req.body_limit(kNoLimit);
    error_code ec;
    httpio::ReadHeader(client, cbuf, req, ec);
    if (ec) {
      break;
    }
    auto& h = req.get();
    if (h.method() == http::verb::get && h.target() == kEventsPath) {
      dropUpstream();
      serveEvents(cfd);
      return;
    }
    const bool head = h.method() == http::verb::head;
    const bool wantsHtml = PrefersHtml(h[http::field::accept]);
    // A page must come uncompressed to take the script.
    if (wantsHtml) {
      h.erase(http::field::accept_encoding);
    }
    if (!peer.empty()) {
      std::string xff(h["X-Forwarded-For"]);
      if (!xff.empty()) {
        xff += ", ";
      }
      xff += peer;
      h.set("X-Forwarded-For", xff);
    }
    h.set("X-Forwarded-Proto", "http");
    if (auto host = h[http::field::host]; !host.empty()) {
      h.set("X-Forwarded-Host", host);
    }
    const bool upgrade =
        !h[http::field::upgrade].empty() && hasToken(h[http::field::connection], "upgrade");
    const bool clientKeepAlive = h.keep_alive();
    const auto deadline = Clock::now() + kAnswerWait;

    // The request goes out and its answer's header comes back. A kept
    // connection that the target closed meanwhile is made afresh once, if
    // the request has no body that went out with it.
    const bool bodyless = req.is_done();
    std::optional<http::response_parser<http::buffer_body>> parsed;
    for (int attempt = 0;; ++attempt) {
      const bool reused = ufd >= 0;
      if (ufd < 0) {
        ufd = connectWaiting(deadline);
        if (ufd < 0) {
          badGateway();
          return;
        }
        track(ufd);
      }
      FdStream up(ufd);
      http::serializer<true, http::buffer_body> sr{h};
      do {
        if (!req.is_done()) {
          h.body().data = chunk.data();
          h.body().size = chunk.size();
          httpio::ReadSome(client, cbuf, req, ec);
          if (ec == http::error::need_buffer) {
            ec = {};
          }
          if (ec) {
            dropUpstream();
            return;
          }
          h.body().size = chunk.size() - h.body().size;
          // No bytes yet: no data, or the serializer would end a chunked body here.
          h.body().data = h.body().size == 0 ? nullptr : chunk.data();
          h.body().more = !req.is_done();
        } else {
          h.body().data = nullptr;
          h.body().size = 0;
          h.body().more = false;
        }
        httpio::Write(up, sr, ec);
        if (ec == http::error::need_buffer) {
          ec = {};
          continue;
        }
        if (ec) {
          break;
        }
      } while (!sr.is_done());
      if (!ec) {
        parsed.emplace();
        parsed->header_limit(kHeaderLimit);
        parsed->body_limit(kNoLimit);
        parsed->skip(head);
        // While the program may not take connections yet, an answer is
        // waited for only until the deadline.
        if (!isAnswering()) {
          up.SetReadDeadline(deadline);
        }
        httpio::ReadHeader(up, ubuf, *parsed, ec);
        up.ClearReadDeadline();
        if (!ec) {
          break;
        }
      }
      const bool stale = reused && bodyless && (!parsed || !parsed->got_some()) &&
                         ec != boost::system::errc::make_error_code(boost::system::errc::timed_out);
      dropUpstream();
      if (!stale || attempt > 0) {
        badGateway();
        return;
      }
    }
    FdStream up(ufd);
    auto& res = *parsed;
    auto& r = res.get();

    if (upgrade && r.result() == http::status::switching_protocols) {
      http::serializer<false, http::buffer_body> sr{r};
      r.body().data = nullptr;
      r.body().size = 0;
      r.body().more = false;
      httpio::WriteHeader(client, sr, ec);
      if (ec) {
        dropUpstream();
        return;
      }
      // From here on bytes only, both ways, starting with what the parsers read ahead.
      if (!sendAll(cfd, {static_cast<const char*>(ubuf.data().data()), ubuf.size()}) ||
          !sendAll(ufd, {static_cast<const char*>(cbuf.data().data()), cbuf.size()})) {
        dropUpstream();
        return;
      }
      pollfd fds[2] = {{cfd, POLLIN, 0}, {ufd, POLLIN, 0}};
      const int to[2] = {ufd, cfd};
      int openWays = 2;
      while (openWays > 0) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) {
            continue;
          }
          break;
        }
        bool broken = false;
        for (int i = 0; i < 2; ++i) {
          if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
          }
          ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) {
            continue;
          }
          if (n <= 0) {
            ::shutdown(to[i], SHUT_WR);
            fds[i].fd = -1;
            --openWays;
            continue;
          }
          if (!sendAll(to[i], {chunk.data(), static_cast<size_t>(n)})) {
            broken = true;
          }
        }
        if (broken) {
          break;
        }
      }
      dropUpstream();
      return;
    }

    const auto encoding = r[http::field::content_encoding];
    const bool inject = !head && r.result() == http::status::ok &&
                        isHtml(r[http::field::content_type]) &&
                        (encoding.empty() || boost::beast::iequals(encoding, "identity"));
    bool keep = clientKeepAlive;
    if (inject) {
      http::response_parser<http::string_body> whole{std::move(res)};
      whole.body_limit(kNoLimit);
      httpio::Read(up, ubuf, whole, ec);
      if (ec) {
        dropUpstream();
        return;
      }
      auto page = whole.release();
      if (!page.keep_alive()) {
        dropUpstream();
      }
      InjectScript(page.body());
      page.erase(http::field::etag);
      page.prepare_payload();
      page.keep_alive(keep);
      httpio::Write(client, page, ec);
      if (ec) {
        break;
      }
    } else {
      http::serializer<false, http::buffer_body> sr{r};
      do {
        if (!res.is_done()) {
          r.body().data = chunk.data();
          r.body().size = chunk.size();
          httpio::ReadSome(up, ubuf, res, ec);
          if (ec == http::error::need_buffer) {
            ec = {};
          }
          if (ec) {
            dropUpstream();
            return;
          }
          r.body().size = chunk.size() - r.body().size;
          // No bytes yet: no data, or the serializer would end a chunked body here.
          r.body().data = r.body().size == 0 ? nullptr : chunk.data();
          r.body().more = !res.is_done();
        } else {
          r.body().data = nullptr;
          r.body().size = 0;
          r.body().more = false;
        }
        httpio::Write(client, sr, ec);
        if (ec == http::error::need_buffer) {
          ec = {};
          continue;
        }
        if (ec) {
          dropUpstream();
          return;
        }
      } while (!sr.is_done());
      // A body that ends with the connection ends this browser connection too.
      if (res.need_eof() || !r.keep_alive()) {
        dropUpstream();
        keep = false;
      }
    }
    if (!keep) {
      break;
    }
  }
  dropUpstream();
}

bool Proxy::State::acceptedBy(Clock::time_point deadline) {
  for (;;) {
    if (acceptQueue(heldFd) == 0) {
      return true;
    }
    std::unique_lock l(lock);
    if (stopping || Clock::now() >= deadline) {
      return false;
    }
    changed.wait_for(l, std::chrono::milliseconds(2));
  }
}

void Proxy::State::probeLoop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock l(lock);
      changed.wait(l, [&] { return stopping || generation != seen; });
      if (stopping) {
        return;
      }
      seen = generation;
    }
    const auto deadline = Clock::now() + kAnswerWait;
    bool up = false;
    for (;;) {
      {
        // The first try waits a step too: the replaced program may still be
        // taking connections for a moment after its interrupt.
        std::unique_lock l(lock);
        changed.wait_for(l, kProbeEvery);
        if (stopping || generation != seen || Clock::now() >= deadline) {
          break;
        }
      }
      int fd = connectOnce(target);
      if (fd < 0) {
        continue;
      }
      // On the tool's own socket a connection is taken at once by the
      // kernel: the program has it when the accept queue is empty again.
      up = heldFd < 0 || acceptQueue(heldFd) < 0 || acceptedBy(deadline);
      ::close(fd);
      break;
    }
    std::lock_guard l(lock);
    if (up && generation == seen && !stopping) {
      answering = true;
      broadcastLocked(EventFrame("reload", ""));
    }
  }
}

std::pair<std::unique_ptr<Proxy>, platform::Error> Proxy::Start(std::string_view entry,
                                                                std::string_view target,
                                                                int heldFd) {
  auto [dial, dialErr] = resolveTarget(target);
  if (dialErr) {
    return {nullptr, dialErr};
  }
  auto [sockets, err] = listen::Sockets::Open({std::string(entry)});
  if (err) {
    return {nullptr, err};
  }
  auto state = std::make_shared<State>();
  state->socket = std::move(sockets);
  state->target = std::move(dial);
  state->heldFd = heldFd;
  state->boot = std::to_string(getpid()) + "-" +
                std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(state->socket.fds()[0], reinterpret_cast<sockaddr*>(&bound), &len);
  char text[INET6_ADDRSTRLEN] = "";
  if (bound.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    state->address = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  } else if (bound.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    state->address = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  } else {
    state->address = std::string(entry);
  }
  State* s = state.get();
  state->acceptor = std::thread([s] { s->acceptLoop(); });
  state->prober = std::thread([s] { s->probeLoop(); });
  return {std::unique_ptr<Proxy>(new Proxy(std::move(state))), platform::Error()};
}

Proxy::~Proxy() {
  State& s = *state_;
  {
    std::lock_guard l(s.lock);
    s.stopping = true;
    ::shutdown(s.socket.fds()[0], SHUT_RDWR);
    for (int fd : s.open) {
      ::shutdown(fd, SHUT_RDWR);
    }
    s.changed.notify_all();
  }
  s.acceptor.join();
  s.prober.join();
  std::unique_lock l(s.lock);
  s.changed.wait(l, [&] { return s.threads == 0; });
}

const std::string& Proxy::address() const {
  return state_->address;
}

void Proxy::BuildFailed(std::string_view output) {
  State& s = *state_;
  std::lock_guard l(s.lock);
  s.buildFrame = EventFrame("build", OverlayHtml(output));
  s.broadcastLocked(s.buildFrame);
}

void Proxy::ProgramStarted() {
  State& s = *state_;
  std::lock_guard l(s.lock);
  s.buildFrame.clear();
  s.answering = false;
  ++s.generation;
  s.changed.notify_all();
}

void Proxy::ReloadPages() {
  State& s = *state_;
  std::lock_guard l(s.lock);
  s.broadcastLocked(EventFrame("reload", ""));
}

void Proxy::SwapStyles() {
  State& s = *state_;
  std::lock_guard l(s.lock);
  s.broadcastLocked(EventFrame("css", ""));
}

}  // namespace frelvo::proxy
