// The ring a helper thread fills from a plain connection: what comes out of it must be
// what the socket itself would have handed out, in the same order, ended the same way.
#include "hostlib/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/processes.h"

namespace xmlenum::hostlib {
namespace {

// A connected pair on 127.0.0.1: `ours` is non-blocking, as the driver makes it.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t port = 0;
    const int listener = test::ListenOnLoopback(1, &port);
    ASSERT_GE(listener, 0);
    ours_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(ours_, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    peer_ = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(peer_, 0);
    ASSERT_EQ(fcntl(ours_, F_SETFL, fcntl(ours_, F_GETFL, 0) | O_NONBLOCK), 0);
  }
  void TearDown() override {
    if (peer_ != -1) close(peer_);
    if (ours_ != -1) close(ours_);
  }
  void SendAll(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = send(peer_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  // The next receive that does not would-block, waiting as the host's pause does, at
  // most about 5 s.
  long ReceiveWaiting(ReadAhead& ring, char* buffer, size_t size, int* error) {
    for (int waits = 0; waits < 500; ++waits) {
      const long got = ring.Receive(buffer, size, error);
      if (got != -1 || (*error != EWOULDBLOCK && *error != EAGAIN)) return got;
      if (!ring.Ready()) {
        pollfd p{ours_, POLLIN, 0};
        poll(&p, 1, 10);
      }
    }
    *error = ETIMEDOUT;
    return -1;
  }

  // Sends 3 MiB in pieces of random sizes with pauses, then closes, and checks that
  // every byte comes out of the ring in order, followed by the close. Answers how many
  // threads the ring had added by then.
  long ArrivalsComeOutWhole() {
    std::string sent;
    for (int i = 0; sent.size() < (3u << 20); ++i) sent += std::to_string(i) + ",";
    // The writer stays until the threads are counted.
    const size_t threadsBefore = test::ThreadCount() + 1;
    std::atomic<bool> counted{false};
    std::thread writer([&] {
      std::mt19937 random(7);
      size_t at = 0;
      while (at < sent.size()) {
        const size_t n = std::min<size_t>(sent.size() - at, 1 + random() % 100000);
        const ssize_t done = send(peer_, sent.data() + at, n, MSG_NOSIGNAL);
        if (done <= 0) break;
        at += static_cast<size_t>(done);
        if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      shutdown(peer_, SHUT_WR);
      for (int i = 0; i < 1000 && !counted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::string received;
    long threadsAdded = -1;
    {
      ReadAhead ring(ours_);
      std::mt19937 random(11);
      char buffer[5000];
      int error = 0;
      for (;;) {
        const long got = ReceiveWaiting(ring, buffer, 1 + random() % sizeof buffer, &error);
        EXPECT_GE(got, 0) << "error " << error;
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
      }
      EXPECT_EQ(ring.Receive(buffer, sizeof buffer, &error), 0) << "the close stays";
      EXPECT_TRUE(ring.Ready());
      threadsAdded = static_cast<long>(test::ThreadCount()) - static_cast<long>(threadsBefore);
      counted = true;
    }
    writer.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    return threadsAdded;
  }

  int ours_ = -1;
  int peer_ = -1;
};

TEST_F(Connection, ArrivalsOfEverySizeComeOutWholeInOrderThenTheClose) { ArrivalsComeOutWhole(); }

// A helper would only take turns with the caller there, each spinning in the other's way.
TEST_F(Connection, OnOneProcessorTheCallerReceivesAlone) {
  const test::OneProcessor one;
  ASSERT_TRUE(one.Pinned());
  EXPECT_EQ(ArrivalsComeOutWhole(), 0);
}

TEST_F(Connection, NothingArrivedWouldBlockAndCopyLeavesTheBytes) {
  ReadAhead ring(ours_);
  char buffer[64];
  int error = 0;
  EXPECT_EQ(ring.Receive(buffer, sizeof buffer, &error), -1);
  EXPECT_TRUE(error == EWOULDBLOCK || error == EAGAIN);
  EXPECT_FALSE(ring.Ready());

  SendAll("HTTP/1.1 200 OK\r\nrest");
  ASSERT_EQ(ReceiveWaiting(ring, buffer, 5, &error), 5);
  EXPECT_EQ(std::string(buffer, 5), "HTTP/");
  // The rest may still be on its way into the ring.
  for (int i = 0; i < 500 && ring.Copy(buffer, sizeof buffer) < 16; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ring.Copy(buffer, sizeof buffer), 16u);
  EXPECT_EQ(std::string(buffer, 16), "1.1 200 OK\r\nrest");
  ASSERT_EQ(ring.Receive(buffer, sizeof buffer, &error), 16);
  EXPECT_EQ(std::string(buffer, 16), "1.1 200 OK\r\nrest");
  EXPECT_EQ(ring.Receive(buffer, sizeof buffer, &error), -1);
  EXPECT_TRUE(error == EWOULDBLOCK || error == EAGAIN);
}

TEST_F(Connection, AResetComesAfterTheBytesBeforeIt) {
  // Once and before the helper runs, which it does after the first 256 KiB.
  for (const size_t lead : {size_t{0}, size_t{300000}}) {
    SCOPED_TRACE(lead);
    TearDown();
    SetUp();
    ReadAhead ring(ours_);
    const std::string sent = std::string(lead, 'x') + "first";
    SendAll(sent);
    std::string received;
    char buffer[4096];
    int error = 0;
    while (received.size() < sent.size() - 3) {
      const long got = ReceiveWaiting(
          ring, buffer, std::min<size_t>(sizeof buffer, sent.size() - 3 - received.size()), &error);
      ASSERT_GT(got, 0);
      received.append(buffer, static_cast<size_t>(got));
    }
    SendAll("second");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linger hard{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer_);
    peer_ = -1;
    long got;
    while ((got = ReceiveWaiting(ring, buffer, 3, &error)) > 0)
      received.append(buffer, static_cast<size_t>(got));
    EXPECT_TRUE(received == sent + "second");
    EXPECT_EQ(got, -1);
    EXPECT_EQ(error, ECONNRESET);
  }
}

TEST_F(Connection, EndsWhileThePeerKeepsSending) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string block(65536, 'x');
    while (!done) {
      pollfd p{peer_, POLLOUT, 0};
      if (poll(&p, 1, 10) == 1 && send(peer_, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  {
    ReadAhead ring(ours_);
    char buffer[4096];
    int error = 0;
    for (int i = 0; i < 100; ++i) ASSERT_GT(ReceiveWaiting(ring, buffer, sizeof buffer, &error), 0);
  }  // the helper is mid-flow here
  done = true;
  writer.join();
}

}  // namespace
}  // namespace xmlenum::hostlib
