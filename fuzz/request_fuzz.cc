// Fuzzes the proxy's reading of browser requests, request after request as on one connection:
// an accepted head frames its body one way only, and a body decodes to its stated length.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "proxy/request.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in) {
  fprintf(stderr, "property broken: %s\ninput %zu bytes\n", what, in.size());
  abort();
}

// The connection's bytes, handed out a few at a time so that heads and
// chunks arrive split as they may from a socket.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const size_t step = 1 + (static_cast<unsigned char>(data_[0]) % 61);
    size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(data_.data(), std::min(step, data_.size())));
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace frelvo::proxy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  MemoryStream stream(in);
  boost::beast::flat_buffer buffer;
  char piece[97];
  for (int request = 0; request < 64; ++request) {
    RequestParser req;
    Prepare(req);
    if (ReadRequestHead(stream, buffer, req) != Taken::kRequest) {
      return 0;
    }
    const auto& h = req.get();
    if (req.chunked() && req.content_length()) {
      fail("a head with a length and chunked", in);
    }
    if (h.count(boost::beast::http::field::transfer_encoding) > 0 && !req.chunked()) {
      fail("a coding that does not end in chunked", in);
    }
    const auto length = req.content_length();
    uint64_t body = 0;
    size_t got = 0;
    if (ParseBuffered(buffer, req, piece, sizeof piece, got) != Taken::kRequest) {
      return 0;
    }
    body += got;
    while (!req.is_done()) {
      boost::system::error_code ec;
      frelvo::proxy::httpio::ReadBodyPiece(stream, buffer, req, piece, sizeof piece, got, ec);
      if (got > sizeof piece) {
        fail("a piece larger than its buffer", in);
      }
      body += got;
      if (ec) {
        if (Classify(ec, true) == Taken::kRequest) {
          fail("a failed body taken as a request", in);
        }
        return 0;
      }
    }
    if (length && body != *length) {
      fail("a body that is not its stated length", in);
    }
  }
  return 0;
}
