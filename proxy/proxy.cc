// The proxy's threads: accepting, forwarding one browser connection, the event stream and the
// wait for a new program.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "listen/listen.h"
#include "platform/fd.h"
#include "proxy/fd_stream.h"
#include "proxy/http_io.h"
#include "proxy/page.h"
#include "proxy/request.h"

namespace frelvo::proxy {

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::milliseconds(10);
// How often a wait for an answer's head looks whether the program is still there.
constexpr auto kRecheck = std::chrono::milliseconds(100);
// Each connection holds its socket, the target's and, while it relays a
// body, a pipe's two ends. kDescriptorsKept stay free for the loop and the
// cycle; under a limit too low for that, half of it.
constexpr int kDescriptorsPerConnection = 4;
constexpr int kDescriptorsKept = 256;
constexpr int kPipeSize = 1 << 20;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

using ResponseParser = http::response_parser<http::buffer_body>;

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

// Waits until fd can be read, at most ms (-1: no bound). False past it or on an error.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// The connections the proxy may serve at once within the descriptor limit.
// The soft limit is raised towards the hard one as far as wanted connections
// need; what the limit cannot hold lowers the cap, never the reserve.
int capWithin(int wanted) {
  const rlim_t want = kDescriptorsKept + static_cast<rlim_t>(wanted) * kDescriptorsPerConnection;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return 16;
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    }
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) {
    return wanted;
  }
  const long limit = static_cast<long>(lim.rlim_cur);
  const long room = limit - std::min<long>(kDescriptorsKept, limit / 2);
  return static_cast<int>(std::max(1L, room / kDescriptorsPerConnection));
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

// A connected socket to the target, or none when it refuses or is not there.
platform::Fd connectOnce(const Dial& dial) {
  platform::Fd fd(::socket(dial.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return fd;
  }
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dial.addr), dial.len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    return {};
  }
  if (dial.addr.ss_family != AF_UNIX) {
    noDelay(fd.get());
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

// How a body is framed on its way out.
enum class Framing { kNone, kLength, kChunked, kUntilClose };

Framing requestFraming(const RequestParser& p) {
  if (p.chunked()) {
    return Framing::kChunked;
  }
  return p.content_length().value_or(0) > 0 ? Framing::kLength : Framing::kNone;
}

Framing answerFraming(const ResponseParser& p, bool head) {
  const unsigned code = p.get().result_int();
  if (head || code / 100 == 1 || code == 204 || code == 304) {
    return Framing::kNone;
  }
  if (p.chunked()) {
    return Framing::kChunked;
  }
  if (p.content_length()) {
    return Framing::kLength;
  }
  return p.need_eof() ? Framing::kUntilClose : Framing::kNone;
}

enum class Relayed { kDone, kSourceFailed, kSinkFailed };

// Moves n bytes from one socket to another in the kernel, through a pipe;
// with no pipe to be had, through a buffer. A source that sends nothing for
// idleMs (-1: no bound) or ends early fails.
Relayed spliceBytes(int from, int to, uint64_t n, int idleMs) {
  if (n == 0) {
    return Relayed::kDone;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::vector<char> buf(httpio::kPiece);
    while (n > 0) {
      if (!readable(from, idleMs)) {
        return Relayed::kSourceFailed;
      }
      ssize_t got = ::read(from, buf.data(), std::min<uint64_t>(n, buf.size()));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return Relayed::kSourceFailed;
      }
      if (!sendAll(to, {buf.data(), static_cast<size_t>(got)})) {
        return Relayed::kSinkFailed;
      }
      n -= static_cast<uint64_t>(got);
    }
    return Relayed::kDone;
  }
  const platform::Fd pipeOut(pipeFds[0]);
  const platform::Fd pipeIn(pipeFds[1]);
  (void)::fcntl(pipeIn.get(), F_SETPIPE_SZ, kPipeSize);
  Relayed result = Relayed::kDone;
  while (n > 0 && result == Relayed::kDone) {
    if (!readable(from, idleMs)) {
      result = Relayed::kSourceFailed;
      break;
    }
    ssize_t in = ::splice(from, nullptr, pipeIn.get(), nullptr, std::min<uint64_t>(n, kPipeSize),
                          SPLICE_F_MOVE | SPLICE_F_MORE);
    if (in < 0 && errno == EINTR) {
      continue;
    }
    if (in <= 0) {
      result = Relayed::kSourceFailed;
      break;
    }
    n -= static_cast<uint64_t>(in);
    for (ssize_t left = in; left > 0;) {
      ssize_t out = ::splice(pipeOut.get(), nullptr, to, nullptr, static_cast<size_t>(left),
                             SPLICE_F_MOVE | (n > 0 ? SPLICE_F_MORE : 0));
      if (out < 0 && errno == EINTR) {
        continue;
      }
      if (out <= 0) {
        result = Relayed::kSinkFailed;
        break;
      }
      left -= out;
    }
  }
  return result;
}

// A body's bytes on their way out, framed as the head that went before says.
bool writeBody(FdStream& to, Framing framing, std::string_view data) {
  if (data.empty()) {
    return true;
  }
  return framing == Framing::kChunked ? httpio::WriteChunk(to, data) : httpio::WriteAll(to, data);
}

// Relays the rest of the body that parser reads from src (its bytes read
// ahead in buf) to dst, framed as out says, through inject when there is
// one. A Content-Length body that passes untouched moves in the kernel.
// ec tells why the source failed.
template <bool isRequest>
Relayed relayBody(http::parser<isRequest, http::buffer_body>& parser, FdStream& src,
                  boost::beast::flat_buffer& buf, FdStream& dst, Framing out, Injector* inject,
                  int idleMs, error_code& ec) {
  ec = {};
  if (out == Framing::kNone) {
    return Relayed::kDone;
  }
  if (!inject && out == Framing::kLength && !parser.is_done() && !parser.chunked()) {
    uint64_t left = parser.content_length_remaining().value_or(0);
    const size_t ahead = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
    if (ahead > 0 &&
        !httpio::WriteAll(dst,
                          std::string_view(static_cast<const char*>(buf.data().data()), ahead))) {
      return Relayed::kSinkFailed;
    }
    buf.consume(ahead);
    return spliceBytes(src.fd(), dst.fd(), left - ahead, idleMs);
  }
  std::vector<char> piece(httpio::kPiece);
  std::string shaped;
  while (!parser.is_done()) {
    if (idleMs >= 0) {
      src.SetReadDeadline(Clock::now() + std::chrono::milliseconds(idleMs));
    }
    size_t got = 0;
    httpio::ReadBodyPiece(src, buf, parser, piece.data(), piece.size(), got, ec);
    src.ClearReadDeadline();
    if (ec) {
      return Relayed::kSourceFailed;
    }
    std::string_view data(piece.data(), got);
    if (inject) {
      shaped.clear();
      inject->Feed(data, shaped);
      data = shaped;
    }
    if (!writeBody(dst, out, data)) {
      return Relayed::kSinkFailed;
    }
  }
  if (inject) {
    shaped.clear();
    inject->Finish(shaped);
    if (!writeBody(dst, out, shaped)) {
      return Relayed::kSinkFailed;
    }
  }
  if (out == Framing::kChunked && !httpio::WriteAll(dst, std::string_view("0\r\n\r\n"))) {
    return Relayed::kSinkFailed;
  }
  return Relayed::kDone;
}

}  // namespace

struct Proxy::State : std::enable_shared_from_this<Proxy::State> {
  listen::Sockets socket;
  std::string address;
  Dial target;
  int heldFd = -1;
  Limits limits;
  int cap = 0;       // limits.connections as the descriptor limit allows
  std::string boot;  // names this run of the tool in each page's "hello"

  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  int threads = 0;          // connection threads still running
  std::set<int> open;       // every connection's descriptors, to wake them at the end
  std::set<int> listeners;  // the event streams' browser sockets
  std::string buildFrame;   // the last failed build's event, until a program starts
  uint64_t generation = 0;  // counts ProgramStarted and ProgramEnded
  uint64_t ended = 0;       // the generation that ProgramEnded made: nothing to probe
  // The last started program took a connection and has not ended. Set under
  // the lock with the generation; read without it on every request.
  std::atomic<bool> answering = false;
  // When answering last became false, as Clock ticks.
  std::atomic<Clock::rep> quietSince = 0;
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
  void setQuiet() {
    answering = false;
    quietSince = Clock::now().time_since_epoch().count();
  }
  // Whether a wait for an answer that began at start has lasted too long: only
  // while no program answers, and never less than kAnswerWait after it stopped.
  bool waitedTooLong(Clock::time_point start) const {
    if (isAnswering()) {
      return false;
    }
    const Clock::time_point quiet{Clock::duration(quietSince.load())};
    return Clock::now() >= std::max(start, quiet) + kAnswerWait;
  }

  // Sends frame to every open event stream; a page that does not read is
  // skipped, never waited for.
  void broadcastLocked(std::string_view frame) {
    for (int fd : listeners) {
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void acceptLoop();
  void serveEvents(int fd);
  void probeLoop();
  // A connection to the target, waiting for it until deadline; none past it.
  platform::Fd connectWaiting(Clock::time_point deadline);
  // Whether a program took probe from the held socket's queue by deadline.
  bool acceptedBy(Clock::time_point deadline);
};

namespace {

// Reads what the peer sent and nobody will read, for a moment, so that
// closing does not reset the connection before the peer read our answer.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  const auto end = Clock::now() + std::chrono::seconds(1);
  for (size_t drained = 0; drained < (1u << 20);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) {
      return;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return;
    }
    drained += static_cast<size_t>(n);
  }
}

// One browser connection, its requests served one after another, each in
// the steps below.
class Connection {
 public:
  Connection(Proxy::State& s, int fd, std::string peer)
      : s_(s), cfd_(fd), client_(fd), peer_(std::move(peer)) {}
  ~Connection() { dropUpstream(); }
  void Serve();

 private:
  Taken readRequest(RequestParser& req);
  void rewriteHead(http::request<http::buffer_body>& h) const;
  // Sends the request, its head and then its body (first: what of it was
  // read already), and reads the answer's head into res, relaying interim
  // answers. False when the connection ends; it was answered if it had to be.
  bool forward(RequestParser& req, std::string_view first, bool head,
               std::optional<ResponseParser>& res);
  // The answer's head went on after a wait bounded only while no program answers.
  void readAnswerHead(FdStream& up, ResponseParser& res, Clock::time_point start, error_code& ec);
  // Relays the answer whose head res holds. keep: whether the connection goes on.
  bool answer(const http::request<http::buffer_body>& h, ResponseParser& res, bool head,
              bool upgrade, bool& keep);
  // After a 101: bytes both ways until either side ends.
  void tunnel();
  // An answer of the proxy's own, after which the connection is closed.
  void reply(http::status status, std::string_view type, std::string_view body);
  void refuse(Taken why);
  void badGateway();
  void dropUpstream();

  Proxy::State& s_;
  int cfd_;
  FdStream client_;
  boost::beast::flat_buffer cbuf_;
  std::string peer_;
  platform::Fd ufd_;  // the target's socket, kept across requests
  boost::beast::flat_buffer ubuf_;
};

void Connection::dropUpstream() {
  if (ufd_.valid()) {
    s_.untrack(ufd_.get());
    ufd_.reset();
  }
  ubuf_.consume(ubuf_.size());
}

void Connection::reply(http::status status, std::string_view type, std::string_view body) {
  http::response<http::buffer_body> res{status, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.content_length(body.size());
  if (httpio::WriteHead(client_, res)) {
    (void)httpio::WriteAll(client_, body);
  }
  lingeringClose(cfd_);
}

void Connection::refuse(Taken why) {
  switch (why) {
    case Taken::kBad:
      reply(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request\n");
      break;
    case Taken::kTooLarge:
      reply(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
            "431 Request Header Fields Too Large\n");
      break;
    case Taken::kTimedOut:
      reply(http::status::request_timeout, "text/plain; charset=utf-8", "408 Request Timeout\n");
      break;
    case Taken::kRequest:
    case Taken::kClosed:
      break;
  }
}

void Connection::badGateway() {
  reply(http::status::bad_gateway, "text/html; charset=utf-8", BadGatewayPage(s_.target.text));
}

Taken Connection::readRequest(RequestParser& req) {
  if (cbuf_.size() == 0) {
    // An idle connection holds no buffer.
    cbuf_.shrink_to_fit();
    if (!readable(cfd_, static_cast<int>(s_.limits.idle.count()))) {
      return Taken::kClosed;
    }
  }
  client_.SetReadDeadline(Clock::now() + s_.limits.head);
  const Taken taken = ReadRequestHead(client_, cbuf_, req);
  client_.ClearReadDeadline();
  return taken;
}

void Connection::rewriteHead(http::request<http::buffer_body>& h) const {
  // A page must come uncompressed to take the script.
  if (PrefersHtml(h[http::field::accept])) {
    h.erase(http::field::accept_encoding);
  }
  if (!peer_.empty()) {
    std::string xff(h["X-Forwarded-For"]);
    if (!xff.empty()) {
      xff += ", ";
    }
    xff += peer_;
    h.set("X-Forwarded-For", xff);
  }
  h.set("X-Forwarded-Proto", "http");
  if (auto host = h[http::field::host]; !host.empty()) {
    h.set("X-Forwarded-Host", host);
  }
  // The proxy answers "100 Continue" itself: the body comes to it at once, and
  // the program reads it as it would any other.
  h.erase(http::field::expect);
}

void Connection::readAnswerHead(FdStream& up, ResponseParser& res, Clock::time_point start,
                                error_code& ec) {
  for (;;) {
    up.SetReadDeadline(Clock::now() + kRecheck);
    httpio::ReadHeader(up, ubuf_, res, ec);
    up.ClearReadDeadline();
    if (ec != boost::system::errc::make_error_code(boost::system::errc::timed_out) ||
        s_.waitedTooLong(start)) {
      return;
    }
  }
}

bool Connection::forward(RequestParser& req, std::string_view first, bool head,
                         std::optional<ResponseParser>& res) {
  auto& h = req.get();
  const Framing framing = requestFraming(req);
  // All of the request is at hand: it can be sent again.
  const bool whole = req.is_done();
  const auto start = Clock::now();
  bool interim = false;
  for (int attempt = 0;; ++attempt) {
    // A kept connection with bytes to read or an end is not the program's
    // answer to anything: it closed, or sent more than it said.
    if (ufd_.valid() && readable(ufd_.get(), 0)) {
      dropUpstream();
    }
    const bool reused = ufd_.valid();
    if (!ufd_.valid()) {
      ufd_ = s_.connectWaiting(start + kAnswerWait);
      if (!ufd_.valid()) {
        badGateway();
        return false;
      }
      s_.track(ufd_.get());
    }
    FdStream up(ufd_.get());
    error_code ec;
    bool sent = httpio::WriteHead(up, h) && writeBody(up, framing, first);
    if (sent) {
      switch (relayBody(req, client_, cbuf_, up, framing, nullptr,
                        static_cast<int>(s_.limits.idle.count()), ec)) {
        case Relayed::kDone:
          break;
        case Relayed::kSourceFailed:
          // The program never gets a whole request: its connection goes.
          dropUpstream();
          refuse(ec ? Classify(ec, true) : Taken::kClosed);
          return false;
        case Relayed::kSinkFailed:
          sent = false;
          break;
      }
    }
    while (sent) {
      res.emplace();
      res->header_limit(kHeaderLimit);
      res->body_limit(kNoLimit);
      res->skip(head);
      readAnswerHead(up, *res, start, ec);
      if (ec) {
        break;
      }
      const unsigned code = res->get().result_int();
      if (code / 100 != 1 || code == 101) {
        return true;
      }
      // An interim answer (103 Early Hints, 102): on to a browser that takes them.
      interim = true;
      if (h.version() >= 11 && !httpio::WriteHead(client_, res->get())) {
        dropUpstream();
        return false;
      }
    }
    // A kept connection that the target closed meanwhile is made afresh once.
    const bool stale = reused && whole && !interim && (!res || !res->got_some()) &&
                       ec != boost::system::errc::make_error_code(boost::system::errc::timed_out);
    dropUpstream();
    if (!stale || attempt > 0) {
      badGateway();
      return false;
    }
    res.reset();
  }
}

void Connection::tunnel() {
  // From here on bytes only, both ways, starting with what the parsers read ahead.
  if (!sendAll(cfd_, {static_cast<const char*>(ubuf_.data().data()), ubuf_.size()}) ||
      !sendAll(ufd_.get(), {static_cast<const char*>(cbuf_.data().data()), cbuf_.size()})) {
    return;
  }
  std::vector<char> piece(httpio::kPiece);
  pollfd fds[2] = {{cfd_, POLLIN, 0}, {ufd_.get(), POLLIN, 0}};
  const int to[2] = {ufd_.get(), cfd_};
  int openWays = 2;
  while (openWays > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = ::read(fds[i].fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ::shutdown(to[i], SHUT_WR);
        fds[i].fd = -1;
        --openWays;
        continue;
      }
      if (!sendAll(to[i], {piece.data(), static_cast<size_t>(n)})) {
        return;
      }
    }
  }
}

bool Connection::answer(const http::request<http::buffer_body>& h, ResponseParser& res, bool head,
                        bool upgrade, bool& keep) {
  auto& r = res.get();
  if (r.result() == http::status::switching_protocols) {
    if (!upgrade) {
      dropUpstream();
      badGateway();
      return false;
    }
    if (httpio::WriteHead(client_, r)) {
      tunnel();
    }
    dropUpstream();
    return false;
  }
  const bool upstreamKeeps = r.keep_alive() && !res.need_eof();
  const auto encoding = r[http::field::content_encoding];
  const bool inject = !head && r.result() == http::status::ok &&
                      isHtml(r[http::field::content_type]) &&
                      (encoding.empty() || boost::beast::iequals(encoding, "identity"));
  std::optional<Injector> injector;
  Framing out = answerFraming(res, head);
  if (inject) {
    // The script lengthens the page by its own size, once.
    injector.emplace();
    r.erase(http::field::etag);
    if (auto length = res.content_length()) {
      r.content_length(*length + ScriptTag().size());
      out = Framing::kLength;
    } else if (h.version() >= 11) {
      r.chunked(true);
      out = Framing::kChunked;
    } else {
      r.erase(http::field::content_length);
      r.erase(http::field::transfer_encoding);
      out = Framing::kUntilClose;
    }
    keep = keep && out != Framing::kUntilClose;
    r.keep_alive(keep);
  } else {
    keep = keep && upstreamKeeps;
  }
  if (!httpio::WriteHead(client_, r)) {
    dropUpstream();
    return false;
  }
  FdStream up(ufd_.get());
  error_code ec;
  if (relayBody(res, up, ubuf_, client_, out, injector ? &*injector : nullptr, -1, ec) !=
      Relayed::kDone) {
    dropUpstream();
    return false;
  }
  // Bytes past the answer's end belong to no request: that connection is not reused.
  if (ubuf_.size() > 0 || !upstreamKeeps) {
    dropUpstream();
  }
  return true;
}

void Connection::Serve() {
  for (;;) {
    RequestParser req;
    Prepare(req);
    if (const Taken taken = readRequest(req); taken != Taken::kRequest) {
      refuse(taken);
      return;
    }
    auto& h = req.get();
    if (h.method() == http::verb::get && h.target() == kEventsPath) {
      dropUpstream();
      s_.serveEvents(cfd_);
      return;
    }
    const bool head = h.method() == http::verb::head;
    const bool upgrade =
        !h[http::field::upgrade].empty() && hasToken(h[http::field::connection], "upgrade");
    bool keep = h.keep_alive();
    if (ExpectsContinue(h) && !req.is_done() && h.version() >= 11 &&
        !sendAll(cfd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    rewriteHead(h);
    // The start of a chunked body is checked before anything goes on.
    std::vector<char> first;
    size_t firstSize = 0;
    if (req.chunked() && !req.is_done()) {
      first.resize(httpio::kPiece);
      if (const Taken taken = ParseBuffered(cbuf_, req, first.data(), first.size(), firstSize);
          taken != Taken::kRequest) {
        refuse(taken);
        return;
      }
    }
    std::optional<ResponseParser> res;
    if (!forward(req, {first.data(), firstSize}, head, res)) {
      return;
    }
    first = {};
    if (!answer(h, *res, head, upgrade, keep) || !keep) {
      return;
    }
  }
}

}  // namespace

void Proxy::State::acceptLoop() {
  int lfd = socket.fds()[0];
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    platform::Fd conn(::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    const int fd = conn.get();
    if (!conn.valid()) {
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
        return;
      }
      if (threads >= cap) {
        // Answered here, without a thread and without waiting for the browser.
        constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 37\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
            "frelvo: too many proxy connections.\r\n";
        char drop[4096];
        (void)::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
        (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        continue;
      }
      open.insert(fd);
      ++threads;
    }
    // The thread holds the state: it may still be unlocking when the
    // destructor, woken by its count, returns.
    std::thread([self = shared_from_this(), conn = std::move(conn), ip = std::move(ip)]() mutable {
      Connection(*self, conn.get(), ip).Serve();
      // Out of open before it closes: the number, handed out again, is never
      // taken for this connection's.
      std::lock_guard l(self->lock);
      self->open.erase(conn.get());
      conn.reset();
      if (--self->threads == 0) {
        self->changed.notify_all();
      }
    }).detach();
  }
}

platform::Fd Proxy::State::connectWaiting(Clock::time_point deadline) {
  for (;;) {
    if (platform::Fd fd = connectOnce(target); fd.valid()) {
      return fd;
    }
    std::unique_lock l(lock);
    if (stopping || Clock::now() >= deadline) {
      return {};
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
      if (seen == ended) {
        continue;
      }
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
      const platform::Fd probe = connectOnce(target);
      if (!probe.valid()) {
        continue;
      }
      // On the tool's own socket a connection is taken at once by the
      // kernel: the program has it when the accept queue is empty again.
      up = heldFd < 0 || acceptQueue(heldFd) < 0 || acceptedBy(deadline);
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
                                                                std::string_view target, int heldFd,
                                                                Limits limits) {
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
  state->limits = limits;
  state->cap = capWithin(limits.connections);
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

int Proxy::connectionCap() const {
  return state_->cap;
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
  s.setQuiet();
  ++s.generation;
  s.changed.notify_all();
}

void Proxy::ProgramEnded() {
  State& s = *state_;
  std::lock_guard l(s.lock);
  s.setQuiet();
  // A probe under way for this program is over.
  s.ended = ++s.generation;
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
