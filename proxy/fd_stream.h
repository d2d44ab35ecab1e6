// A blocking socket descriptor as the synchronous stream Beast's HTTP reader and writer take.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

namespace frelvo::proxy {

// Reads and writes one descriptor that someone else owns. Writes use
// MSG_NOSIGNAL, so a peer that went away is an error, never a SIGPIPE. A
// deadline, when set, bounds each read: past it a read fails with
// errc::timed_out. The descriptor is not Asio's: sockets made here are
// close-on-exec from their first instruction, which Asio's are not.
class FdStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  void SetReadDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ClearReadDeadline() { deadline_ = Clock::time_point::max(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) {
        continue;
      }
      if (!waitReadable(ec)) {
        return 0;
      }
      ssize_t n;
      do {
        n = ::read(fd_, b.data(), b.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return static_cast<size_t>(n);
    }
    ec = {};
    return 0;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    iovec iov[16];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() != 0) {
        iov[count++] = {const_cast<void*>(b.data()), b.size()};
      }
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    ec = {};
    return static_cast<size_t>(n);
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

 private:
  // Waits until fd_ can be read or the deadline passes.
  bool waitReadable(boost::system::error_code& ec) {
    if (deadline_ == Clock::time_point::max()) {
      return true;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = boost::system::errc::make_error_code(boost::system::errc::timed_out);
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r > 0) {
        return true;
      }
      if (r < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace frelvo::proxy
