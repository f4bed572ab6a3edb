// Test doubles for the aggregator senders: a client that records datagrams (and can fail),
// loopback receivers for real sockets, and a capture of the log lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/log.h"
#include "output/aggregator_client.h"
#include "output/telemetry.h"

namespace qv::aggregator::testing {

// Records every datagram; `shortBy` bytes are "lost" from every write and `fail` turns
// every write into an error.
class RecordingClient : public Client {
 public:
  std::vector<std::string> datagrams;
  std::size_t shortBy = 0;
  bool fail = false;
  int resets = 0;
  bool closed = false;

  std::string Addr() const override { return "recorder"; }
  void Close() override { closed = true; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  Result<std::size_t> Write(std::span<const char> data) override {
    if (fail) return Err("write: connection refused");
    datagrams.emplace_back(data.data(), data.size());
    return data.size() - std::min(shortBy, data.size());
  }
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    auto out = std::make_unique<sink>(state_);
    log::UseOutput(std::move(out));
  }
  ~LogCapture() { log::UseOutput(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  bool Contains(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  struct shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  struct sink : log::Output {
    explicit sink(std::shared_ptr<shared> s) : s(std::move(s)) {}
    Status Write(std::string_view line) override {
      std::lock_guard lock(s->mu);
      s->lines.emplace_back(line);
      return {};
    }
    std::shared_ptr<shared> s;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// A datagram socket the test owns: UDP on 127.0.0.1 (port chosen by the system) or a Unix
// datagram socket in a fresh temporary directory.
class Receiver {
 public:
  static std::unique_ptr<Receiver> Udp() {
    auto r = std::unique_ptr<Receiver>(new Receiver);
    r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(r->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(r->fd_, reinterpret_cast<sockaddr*>(&a), &len);
    r->address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    return r;
  }
  static std::unique_ptr<Receiver> Unix() {
    auto r = std::unique_ptr<Receiver>(new Receiver);
    char tmpl[] = "/tmp/qv-aggr-XXXXXX";
    r->dir_ = ::mkdtemp(tmpl);
    r->address_ = r->dir_ + "/aggr.sock";
    r->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, r->address_.c_str(), sizeof a.sun_path - 1);
    ::bind(r->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return r;
  }
  ~Receiver() {
    ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& Address() const { return address_; }

  // Every datagram already queued, without waiting.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  Receiver() = default;
  int fd_ = -1;
  std::string dir_;
  std::string address_;
};

// Hands the samples to `sender(queue, done)` through a queue closed beforehand (so the run
// ends once they are sent), checks that the sender reports its end, and returns its log.
template <typename Sender>
std::vector<std::string> RunSender(Sender sender, std::vector<Sample> samples) {
  LogCapture logs;
  Chan<Sample> q(samples.size() + 1);
  Chan<int> done(1);
  for (auto& s : samples) q.send(std::move(s));
  q.close();
  sender(q, &done);
  EXPECT_EQ(done.recv(), 1);
  return logs.Lines();
}

}  // namespace qv::aggregator::testing
