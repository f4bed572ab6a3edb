// The response-header limit: a server that takes the request and never answers ends the
// transfer after the limit, not after the client's much longer time limit.
#include "net/request_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace qv::net {
namespace {

// Accepts one connection, reads what comes, answers nothing until stopped.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{0, 100000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      // Bounded: the test's client gives up within seconds.
      for (int i = 0; i < 200 && !stop_; ++i) (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    });
  }
  ~SilentServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RequestWatch, NoResponseHeaderWithinTheLimitEndsTheTransfer) {
  SilentServer server;
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  curl_easy_setopt(easy, CURLOPT_URL, server.URL().c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc;
  std::optional<std::string> cut;
  {
    RequestWatch watch(easy, server.URL(), std::chrono::seconds(20), std::chrono::milliseconds(500));
    rc = curl_easy_perform(easy);
    cut = watch.Finished(rc);
  }
  curl_easy_cleanup(easy);
  EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "timeout awaiting response headers (500ms)");
}

}  // namespace
}  // namespace qv::net
