// A browser's request as the proxy takes it in: its head read and checked, and what a
// malformed one is answered.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/system/error_code.hpp>
#include <limits>

#include "proxy/http_io.h"

namespace frelvo::proxy {

namespace http = boost::beast::http;

// A request head larger than this is answered 431.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;

// What became of reading a request, or of a part of its body.
enum class Taken {
  kRequest,   // a well-formed head (or body piece)
  kClosed,    // the browser closed or the connection failed: nothing to answer
  kBad,       // 400, and the connection is closed
  kTooLarge,  // 431, and the connection is closed
  kTimedOut,  // 408, and the connection is closed
};

// The answer for a failed read of a request that did or did not begin.
inline Taken Classify(const boost::system::error_code& ec, bool begun) {
  if (ec == http::error::header_limit) {
    return Taken::kTooLarge;
  }
  if (ec == boost::system::errc::make_error_code(boost::system::errc::timed_out)) {
    return begun ? Taken::kTimedOut : Taken::kClosed;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Taken::kBad;
  }
  return Taken::kClosed;
}

// Sets parser up for a request: its head at most kHeaderLimit, its body of
// any size (it is relayed in pieces; Beast 1.74 takes an empty limit as
// exceeded, so the largest one stands for none).
inline void Prepare(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<uint64_t>::max());
}

// Reads one request head. Besides what the parser refuses (a bad start line,
// conflicting or repeated lengths, a length with a chunked coding), a
// Transfer-Encoding that does not end in chunked is refused: its body's end
// cannot be known.
template <class Stream>
Taken ReadRequestHead(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser) {
  boost::system::error_code ec;
  httpio::ReadHeader(stream, buffer, parser, ec);
  if (ec) {
    return Classify(ec, parser.got_some() || buffer.size() > 0);
  }
  const auto& h = parser.get();
  if (h.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return Taken::kBad;
  }
  return Taken::kRequest;
}

// The body bytes that the buffer already holds, decoded into data (at most
// size): nothing is read from the stream. A malformed start of a chunked body
// is found here, before anything of the request goes on.
inline Taken ParseBuffered(boost::beast::flat_buffer& buffer, RequestParser& parser, char* data,
                           size_t size, size_t& got) {
  got = 0;
  auto& body = parser.get().body();
  body.data = data;
  body.size = size;
  parser.eager(false);
  while (buffer.size() > 0 && !parser.is_done() && body.size > 0) {
    boost::system::error_code ec;
    const size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec == http::error::need_more || ec == http::error::need_buffer) {
      break;
    }
    if (ec) {
      return Classify(ec, true);
    }
    if (n == 0) {
      break;
    }
  }
  got = size - body.size;
  return Taken::kRequest;
}

// Whether the request asks for "100 Continue" before its body.
inline bool ExpectsContinue(const http::request<http::buffer_body>& h) {
  return boost::beast::iequals(h[http::field::expect], "100-continue");
}

}  // namespace frelvo::proxy
