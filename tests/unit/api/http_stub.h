// A plain-HTTP/1.1 server on loopback for the client tests: it records every request and
// answers with whatever raw bytes the test's handler returns (so malformed, truncated or
// redirecting answers are easy to produce). Connections are kept alive between requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::api::testing {

struct StubRequest {
  std::string method;
  std::string target;  // path and query
  // A header sent twice keeps only its last value.
  std::map<std::string, std::string> headers;  // names lowered
  std::string body;                            // as received
};

// What to send back; "close" drops the connection after `raw` is written.
struct StubAnswer {
  std::string raw;
  bool close = false;
};

// The length is computed from the body, so answers with a wrong one must be written by hand. Extra
// headers go right before the blank line, so each must bring its own line end.
inline StubAnswer HttpAnswer(int code, std::string_view reason, std::string_view body,
                             std::string_view extraHeaders = "") {
  return {std::string("HTTP/1.1 ") + std::to_string(code) + " " + std::string(reason) +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
          std::string(extraHeaders) + "\r\n" + std::string(body)};
}

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 asks for the largest window and the added 16 tells zlib to expect a gzip header instead of
  // a zlib one.
  inflateInit2(&zs, 15 + 16);
  // The output buffer is fixed at 1 MiB, so a test body must not unpack to more than that.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class HttpStub {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;

  explicit HttpStub(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, for which the system picks a free port. Reading it back
    // is what lets Base() name it, and stubs can run side by side.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started only after listen, so a client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpStub() {
    // The flag is set before the shutdown that wakes the blocked accept. The acceptor is joined
    // before the connection threads, because until then it may still add to their list.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can look through it while connections go on
  // adding requests.
  std::vector<StubRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // False means that the peer closed, the read failed or the receive timeout ran out, and the
  // caller then drops the connection.
  static bool readMore(int c, std::string& buf) {
    char tmp[4096];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void serve(int c) {
    // An idle kept-alive connection ends after 5 seconds without data, which bounds how long the
    // destructor waits for its thread.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(c, buf)) return finish(c);
      StubRequest r;
      std::string head = buf.substr(0, end);
      // What stays in the buffer is the start of the body, or even of the next request, so it is
      // kept for the steps below.
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      r.method = first.substr(0, first.find(' '));
      r.target = first.substr(first.find(' ') + 1);
      // Cuts the protocol version: "POST /v2/events HTTP/1.1" leaves "/v2/events".
      r.target = r.target.substr(0, r.target.rfind(' '));
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[k] = v;
        pos = e + 2;
      }
      // A request without a length is taken to have no body.
      size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (buf.size() < want)
        if (!readMore(c, buf)) return finish(c);
      r.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        // The request is stored before it is answered, so a client that has its answer is sure to
        // find it in Requests().
        std::lock_guard l(mu_);
        requests_.push_back(r);
      }
      // Runs outside the lock and on the connection's own thread, so a slow handler blocks only
      // its own client, and handlers of several connections may run at once.
      StubAnswer a = handler_(r);
      ::send(c, a.raw.data(), a.raw.size(), MSG_NOSIGNAL);
      if (a.close) return finish(c);
    }
  }
  static void finish(int c) { ::close(c); }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched only by the acceptor until it has ended
  // Guards requests_, which the connection threads fill and the test reads.
  std::mutex mu_;
  std::vector<StubRequest> requests_;
};

}  // namespace qv::api::testing
