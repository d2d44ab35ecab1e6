// Reading Beast's HTTP parsers and writing its serializers over an FdStream, blocking.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "proxy/fd_stream.h"

// Beast's own stream algorithms (http/read.hpp, http/write.hpp) come with
// their asynchronous halves, whose Asio state is set up by static
// initialisers in every program that links them, proxy or not. These loops
// do what the synchronous halves do, so the tool's start-up runs none of it.
namespace frelvo::proxy::httpio {

namespace http = boost::beast::http;
using boost::system::error_code;

// Feeds the parser what buffer holds, reading more from the stream only when
// it needs more: returns after some progress, at the end of the message, or
// at need_buffer when a buffer_body's buffer is full. A stream that ends
// after part of a message ends a body that runs to the end; one that ends
// before any byte is end_of_stream.
template <bool isRequest>
void ReadSome(FdStream& stream, boost::beast::flat_buffer& buffer,
              http::basic_parser<isRequest>& parser, error_code& ec) {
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
    const size_t room = std::clamp<size_t>(buffer.capacity() - buffer.size(), 512, 65536);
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

template <bool isRequest>
void ReadHeader(FdStream& stream, boost::beast::flat_buffer& buffer,
                http::basic_parser<isRequest>& parser, error_code& ec) {
  parser.eager(false);
  do {
    ReadSome(stream, buffer, parser, ec);
  } while (!ec && !parser.is_header_done());
}

template <bool isRequest>
void Read(FdStream& stream, boost::beast::flat_buffer& buffer,
          http::basic_parser<isRequest>& parser, error_code& ec) {
  parser.eager(true);
  do {
    ReadSome(stream, buffer, parser, ec);
  } while (!ec && !parser.is_done());
}

// Writes what the serializer has until it is done, or need_buffer when a
// buffer_body has no more data yet.
template <bool isRequest, class Body, class Fields>
void Write(FdStream& stream, http::serializer<isRequest, Body, Fields>& sr, error_code& ec) {
  ec = {};
  while (!sr.is_done()) {
    size_t wrote = 0;
    sr.next(ec, [&](error_code& e, const auto& buffers) { wrote = stream.write_some(buffers, e); });
    if (ec) {
      return;
    }
    sr.consume(wrote);
  }
}

template <bool isRequest, class Body, class Fields>
void WriteHeader(FdStream& stream, http::serializer<isRequest, Body, Fields>& sr, error_code& ec) {
  ec = {};
  sr.split(true);
  while (!sr.is_header_done()) {
    size_t wrote = 0;
    sr.next(ec, [&](error_code& e, const auto& buffers) { wrote = stream.write_some(buffers, e); });
    if (ec) {
      return;
    }
    sr.consume(wrote);
  }
}

template <bool isRequest, class Body, class Fields>
void Write(FdStream& stream, http::message<isRequest, Body, Fields>& msg, error_code& ec) {
  http::serializer<isRequest, Body, Fields> sr{msg};
  Write(stream, sr, ec);
}

}  // namespace frelvo::proxy::httpio
