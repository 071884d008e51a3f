#include "engine/agent/broker_client.h"

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace korvane {
namespace {

using std::chrono::milliseconds;

// Two connected stream sockets: `client` for the code under test, `broker`
// for the test playing the desktop app.
struct Pair {
  UniqueFd client, broker;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.reset(fds[0]);
    broker.reset(fds[1]);
  }
};

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done,
                             MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A broker that reads the whole request, answers `reply` and hangs up.
std::thread answer(int fd, std::string reply, std::string* received) {
  return std::thread([fd, reply = std::move(reply), received] {
    *received = read_to_end(fd);
    write_all(fd, reply);
    ::shutdown(fd, SHUT_WR);
  });
}

TEST(Exchange, SendsOneLineThenReadsTheReplyToTheEnd) {
  Pair pair;
  std::string received;
  std::thread broker = answer(
      pair.broker.get(),
      R"({"error":"Missing, revoked or expired access grant","ok":false})",
      &received);
  auto reply =
      exchange(pair.client.get(), Json{{"token", "T"}, {"action", "list"}});
  broker.join();
  // The broker saw the end of the request only because the client shut
  // down its writing side; otherwise read_to_end would never return.
  EXPECT_EQ(received, "{\"action\":\"list\",\"token\":\"T\"}\n");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_EQ((*reply)["error"], "Missing, revoked or expired access grant");
}

TEST(Exchange, ReplyLimitIsExact) {
  const BrokerLimits limits;
  for (std::size_t size : {limits.max_reply, limits.max_reply + 1}) {
    Pair pair;
    // A JSON string of exactly `size` bytes, quotes included.
    const std::string reply = "\"" + std::string(size - 2, 'x') + "\"";
    std::string received;
    std::thread broker = answer(pair.broker.get(), reply, &received);
    auto result = exchange(pair.client.get(), Json::object());
    pair.client.reset();  // lets a broker still writing see the hang-up
    broker.join();
    if (size == limits.max_reply) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->get<std::string>().size(), size - 2);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), "Response exceeds limit");
    }
  }
}

TEST(Exchange, SilentBrokerEndsWithTheReadTimeout) {
  Pair pair;
  BrokerLimits limits;
  limits.read_timeout = milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  auto reply = exchange(pair.client.get(), Json{{"token", "T"}}, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "Timed out waiting for the agent broker's reply: Resource "
            "temporarily unavailable");
  EXPECT_GE(took, milliseconds(140));
  EXPECT_LT(took, milliseconds(5000));
  // The request had been delivered in full before the wait.
  EXPECT_EQ(read_to_end(pair.broker.get()), "{\"token\":\"T\"}\n");
}

TEST(Exchange, BrokerThatHangsUpIsAnErrorNotASignal) {
  // With SIGPIPE at its default, a plain write would kill this test.
  struct sigaction old{}, dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  Pair pair;
  pair.broker.reset();
  auto reply = exchange(pair.client.get(), Json{{"token", "T"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "Could not send the request to the agent broker: Broken pipe");
}

TEST(Exchange, RequestLimitIsCheckedBeforeSending) {
  Pair pair;
  BrokerLimits limits;
  limits.max_request = 16;
  // {"token":"12345"} is 17 bytes.
  auto over = exchange(pair.client.get(), Json{{"token", "12345"}}, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Request exceeds limit");
  pair.client.reset();
  EXPECT_EQ(read_to_end(pair.broker.get()), "");
}

TEST(Exchange, ReplyThatIsNotJsonGivesTheReadersError) {
  Pair pair;
  std::string received;
  std::thread broker = answer(pair.broker.get(), "", &received);
  auto reply = exchange(pair.client.get(), Json{{"token", "T"}});
  broker.join();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text().find("unexpected end of input"),
            std::string::npos)
      << reply.error().text();
}

TEST(ConnectBroker, PathsThatCannotBeSocketAddresses) {
  auto too_long = connect_broker("/tmp/" + std::string(200, 'd') + "/agent.sock");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), kSocketPathTooLong);
  auto missing = connect_broker("/nonexistent-korvane-dir/agent.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace korvane
