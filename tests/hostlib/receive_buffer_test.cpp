// A connection's receive buffer: one receive takes all that has arrived, the driver's
// small receives are served from it, and what the socket says after the last byte
// (would-block, close, failure) comes through as the socket said it.
#include "hostlib/receive_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/processes.h"

namespace xmlenum::hostlib {
namespace {

// A connected pair on 127.0.0.1: `ours` is non-blocking, as the driver makes it, with
// room for more than the buffer holds.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t port = 0;
    const int listener = test::ListenOnLoopback(1, &port);
    ASSERT_GE(listener, 0);
    ours_ = socket(AF_INET, SOCK_STREAM, 0);
    const int room = 4 << 20;
    setsockopt(ours_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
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
  // Waits (at most about 5 s) until `size` bytes have arrived on our side.
  bool Arrived(size_t size) {
    for (int i = 0; i < 500; ++i) {
      int waiting = 0;
      if (ioctl(ours_, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) >= size)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool SocketEmpty() {
    char byte;
    return recv(ours_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 &&
           (errno == EWOULDBLOCK || errno == EAGAIN);
  }

  int ours_ = -1;
  int peer_ = -1;
};

std::string Numbers(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

TEST_F(Connection, OneReceiveTakesAllThatArrivedAndSmallOnesAreServedFromIt) {
  const std::string sent = Numbers(300000);
  ASSERT_LT(sent.size(), ReceiveBuffer::kSize);
  SendAll(sent);
  ASSERT_TRUE(Arrived(sent.size()));
  ReceiveBuffer buffer(ours_);
  EXPECT_FALSE(buffer.Allocated()) << "taken at the first receive, not before";
  std::string received;
  char piece[5000];
  int error = 0;
  ASSERT_EQ(buffer.Receive(piece, 100, &error), 100);
  received.append(piece, 100);
  EXPECT_TRUE(buffer.Allocated());
  EXPECT_TRUE(buffer.Waiting());
  EXPECT_TRUE(SocketEmpty()) << "everything that had arrived came off in one receive";
  // Copy leaves the bytes for the next receive.
  ASSERT_EQ(buffer.Copy(piece, 10), 10u);
  EXPECT_EQ(std::string(piece, 10), sent.substr(100, 10));
  std::mt19937 random(20261230);
  while (buffer.Waiting()) {
    const long got = buffer.Receive(piece, 1 + random() % sizeof piece, &error);
    ASSERT_GT(got, 0);
    received.append(piece, static_cast<size_t>(got));
  }
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(buffer.Copy(piece, sizeof piece), 0u);
  EXPECT_EQ(buffer.Receive(piece, sizeof piece, &error), -1);
  EXPECT_TRUE(error == EWOULDBLOCK || error == EAGAIN);
  // The bytes after the would-block, then the close.
  SendAll("tail");
  ASSERT_TRUE(Arrived(4));
  ASSERT_EQ(buffer.Receive(piece, sizeof piece, &error), 4);
  EXPECT_EQ(std::string(piece, 4), "tail");
  shutdown(peer_, SHUT_WR);
  for (int i = 0; i < 500 && buffer.Receive(piece, sizeof piece, &error) == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(buffer.Receive(piece, sizeof piece, &error), 0) << "the close stays";
}

// More than the buffer holds, arriving while the receiver takes it: every byte, in
// order, across refills.
TEST_F(Connection, ArrivalsLargerThanTheBufferComeOutWholeInOrder) {
  const std::string sent = Numbers(3 * ReceiveBuffer::kSize + 777);
  std::thread writer([&] {
    std::mt19937 random(7);
    size_t at = 0;
    while (at < sent.size()) {
      const size_t n = std::min<size_t>(sent.size() - at, 1 + random() % 100000);
      const ssize_t done = send(peer_, sent.data() + at, n, MSG_NOSIGNAL);
      if (done <= 0) break;
      at += static_cast<size_t>(done);
    }
    shutdown(peer_, SHUT_WR);
  });
  ReceiveBuffer buffer(ours_);
  std::string received;
  std::mt19937 random(11);
  char piece[5000];
  int error = 0;
  for (int waits = 0; waits < 500;) {
    const long got = buffer.Receive(piece, 1 + random() % sizeof piece, &error);
    if (got == 0) break;
    if (got == -1) {
      ASSERT_TRUE(error == EWOULDBLOCK || error == EAGAIN) << error;
      pollfd p{ours_, POLLIN, 0};
      poll(&p, 1, 10);
      ++waits;
      continue;
    }
    received.append(piece, static_cast<size_t>(got));
  }
  writer.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// A receive as large as the buffer gains nothing from it: it goes to the socket, and
// no memory is taken.
TEST_F(Connection, AReceiveAsLargeAsTheBufferGoesStraightToTheSocket) {
  SendAll("abc");
  ASSERT_TRUE(Arrived(3));
  ReceiveBuffer buffer(ours_);
  std::string large(ReceiveBuffer::kSize, '\0');
  int error = 0;
  EXPECT_EQ(buffer.Receive(large.data(), large.size(), &error), 3);
  EXPECT_EQ(large.substr(0, 3), "abc");
  EXPECT_FALSE(buffer.Allocated());
  EXPECT_EQ(buffer.Receive(large.data(), 0, &error), 0) << "nothing asked, nothing taken";
}

TEST_F(Connection, AResetComesAfterTheBytesBeforeIt) {
  const std::string sent = Numbers(70000);
  SendAll(sent);
  ASSERT_TRUE(Arrived(sent.size()));
  ReceiveBuffer buffer(ours_);
  char piece[4096];
  int error = 0;
  std::string received;
  const long first = buffer.Receive(piece, sizeof piece, &error);
  ASSERT_GT(first, 0);
  received.append(piece, static_cast<size_t>(first));
  // The rest waits in the buffer when the reset comes.
  linger hard{1, 0};
  setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(peer_);
  peer_ = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long got;
  while ((got = buffer.Receive(piece, sizeof piece, &error)) > 0)
    received.append(piece, static_cast<size_t>(got));
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(error, ECONNRESET);
}

}  // namespace
}  // namespace xmlenum::hostlib
