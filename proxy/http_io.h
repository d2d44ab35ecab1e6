// Reading Beast's HTTP parsers and writing message heads and bodies over a blocking stream.
#pragma once

#include <sys/uio.h>

#include <array>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cstdio>
#include <string_view>

// Beast's own stream algorithms (http/read.hpp, http/write.hpp) come with
// their asynchronous halves, whose Asio state is set up by static
// initialisers in every program that links them, proxy or not. These loops
// do what the synchronous halves do, so the tool's start-up runs none of it.
namespace frelvo::proxy::httpio {

namespace http = boost::beast::http;
using boost::system::error_code;

// Reads of a head are small, so that an idle connection holds little; a
// body is read in pieces of this size.
inline constexpr size_t kHeadRead = 4 * 1024;
inline constexpr size_t kPiece = 64 * 1024;

// Feeds the parser what buffer holds, reading more from the stream (room
// bytes at a time) only when it needs more: returns after some progress, at
// the end of the message, or at need_buffer when a buffer_body's buffer is
// full. A stream that ends after part of a message ends a body that runs to
// the end; one that ends before any byte is end_of_stream.
template <class Stream, bool isRequest>
void ReadSome(Stream& stream, boost::beast::flat_buffer& buffer,
              http::basic_parser<isRequest>& parser, error_code& ec, size_t room = kHeadRead) {
  ec = {};
  if (parser.is_done()) {
    return;
  }
  for (;;) {
    if (buffer.size() > 0) {
      const size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec != http::error::need_more) {
        return;
      }
      ec = {};
    }
    const size_t got = stream.read_some(buffer.prepare(room), ec);
    if (ec == boost::asio::error::eof) {
      if (parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      return;
    }
    if (ec) {
      return;
    }
    buffer.commit(got);
  }
}

template <class Stream, bool isRequest>
void ReadHeader(Stream& stream, boost::beast::flat_buffer& buffer,
                http::basic_parser<isRequest>& parser, error_code& ec) {
  parser.eager(false);
  do {
    ReadSome(stream, buffer, parser, ec);
  } while (!ec && !parser.is_header_done());
}

// The next piece of a buffer_body message's body, into data (up to size
// bytes): got is how many came. Reads the stream only when the buffer has
// nothing the parser can use.
template <class Stream, bool isRequest>
void ReadBodyPiece(Stream& stream, boost::beast::flat_buffer& buffer,
                   http::parser<isRequest, http::buffer_body>& parser, char* data, size_t size,
                   size_t& got, error_code& ec) {
  auto& body = parser.get().body();
  body.data = data;
  body.size = size;
  // Not eager: the parser returns after each piece of the body it took, so
  // that a read never waits while the piece is already at hand.
  parser.eager(false);
  ReadSome(stream, buffer, parser, ec, kPiece);
  if (ec == http::error::need_buffer) {
    ec = {};
  }
  got = size - body.size;
}

// Writes all of data, in as few calls as the stream takes.
template <class Stream, class Buffers>
bool WriteAll(Stream& stream, const Buffers& buffers) {
  boost::beast::buffers_suffix<Buffers> left(buffers);
  while (boost::beast::buffer_bytes(left) > 0) {
    error_code ec;
    const size_t n = stream.write_some(left, ec);
    if (ec) {
      return false;
    }
    left.consume(n);
  }
  return true;
}

template <class Stream>
bool WriteAll(Stream& stream, std::string_view data) {
  return WriteAll(stream, boost::asio::const_buffer(data.data(), data.size()));
}

// Writes a message's head alone; the body, if any, is the caller's.
template <class Stream, bool isRequest, class Body>
bool WriteHead(Stream& stream, http::message<isRequest, Body>& msg) {
  http::serializer<isRequest, Body> sr{msg};
  sr.split(true);
  error_code ec;
  while (!sr.is_header_done()) {
    size_t wrote = 0;
    sr.next(ec, [&](error_code& e, const auto& buffers) { wrote = stream.write_some(buffers, e); });
    if (ec) {
      return false;
    }
    sr.consume(wrote);
  }
  return true;
}

// One chunk of a chunked body: its size line, the data and the line end.
template <class Stream>
bool WriteChunk(Stream& stream, std::string_view data) {
  if (data.empty()) {
    return true;  // an empty chunk would end the body
  }
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
  const std::array<boost::asio::const_buffer, 3> parts = {
      boost::asio::const_buffer(line, static_cast<size_t>(n)),
      boost::asio::const_buffer(data.data(), data.size()), boost::asio::const_buffer("\r\n", 2)};
  return WriteAll(stream, parts);
}

}  // namespace frelvo::proxy::httpio
