/*
 * Exercises a channel with several senders and one receiver, both unbounded and with a fixed
 * capacity. Sending returns an optional error, so `EXPECT_FALSE` on a send means that it
 * succeeded; receiving returns an optional value and reports the reason for an empty one through
 * `why`. The tests follow what happens when either end goes away: queued values are still
 * delivered, and blocked threads wake with `Disconnected`.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavro_core::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenDisconnectsWhenSendersAreGone) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(tx.send("a"));
  EXPECT_FALSE(tx.try_send("b"));
  {
    Sender<std::string> copy = tx;
    EXPECT_FALSE(copy.send("c"));
  }
  tx = Sender<std::string>();  // the last sender goes; queued values stay
  RecvError why{};
  EXPECT_EQ(rx.recv(&why), "a");
  EXPECT_EQ(rx.try_recv(&why), "b");
  EXPECT_EQ(rx.recv_for(1s, &why), "c");
  EXPECT_EQ(rx.recv(&why), std::nullopt);
  EXPECT_EQ(why, RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv(&why), std::nullopt);
  EXPECT_EQ(why, RecvError::Disconnected);
  // Reset to another value so that the check after the next call cannot pass on the old answer.
  why = RecvError::Empty;
  EXPECT_EQ(rx.recv_for(10s, &why), std::nullopt);  // answers at once, no time-out
  EXPECT_EQ(why, RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>(4);
  EXPECT_FALSE(tx.send(1));
  rx.close();
  EXPECT_EQ(tx.send(2), SendError::Disconnected);
  EXPECT_EQ(tx.try_send(3), SendError::Disconnected);

  auto [tx2, rx2] = channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send(1), SendError::Disconnected);

  // A default-made end belongs to no channel and behaves as if the other side had gone, rather
  // than blocking.
  const Sender<int> unattached;
  EXPECT_FALSE(unattached);
  EXPECT_EQ(unattached.send(1), SendError::Disconnected);
  Receiver<int> empty;
  RecvError why{};
  EXPECT_EQ(empty.recv(&why), std::nullopt);
  EXPECT_EQ(why, RecvError::Disconnected);
}

TEST(Channel, TryRecvAndRecvForTellEmptyFromTimeout) {
  auto [tx, rx] = channel<int>();
  RecvError why{};
  EXPECT_EQ(rx.try_recv(&why), std::nullopt);
  EXPECT_EQ(why, RecvError::Empty);
  EXPECT_EQ(rx.recv_for(20ms, &why), std::nullopt);
  EXPECT_EQ(why, RecvError::Timeout);
  EXPECT_FALSE(tx.send(7));
  EXPECT_EQ(rx.recv_for(20ms, &why), 7);
}

TEST(Channel, BoundedTrySendReportsFullAndSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), SendError::Full);

  std::atomic<bool> sent{false};
  // The thread holds its own copy of the sender, and its value 3 has to wait because both slots
  // are taken.
  std::thread sender([&, tx = tx] {
    EXPECT_FALSE(tx.send(3));
    sent = true;
  });
  // The sender must still be waiting: nothing has made room yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  // Taking 1 frees a slot, which lets the blocked send finish; the join then makes the check of
  // `sent` certain.
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ClosingTheReceiverWakesAWaitingSender) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_FALSE(tx.send(1));
  std::optional<SendError> result;
  std::thread sender([&, tx = tx] { result = tx.send(2); });
  // Gives the thread time to block. If it is late, the send meets a closed channel and the result
  // is the same.
  std::this_thread::sleep_for(20ms);
  rx.close();
  sender.join();
  EXPECT_EQ(result, SendError::Disconnected);
}

TEST(Channel, DroppingTheLastSenderWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>();
  // Starts with a value, so the empty result at the end must come from `recv`.
  std::optional<int> got = 0;
  RecvError why{};
  std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(&why); });
  std::this_thread::sleep_for(20ms);
  tx = Sender<int>();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(why, RecvError::Disconnected);
}

TEST(Channel, ManySendersEachKeepTheirOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 1000;
  // A capacity of 8 for 4000 items makes the senders compete for room and wait again and again.
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(tx.send({s, i}));
    });
  }
  // The test's own sender must go too, or the receive loop below would wait for ever after the
  // threads finish.
  tx = {};
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    auto [s, i] = *item;
    // Items of different senders may interleave, but those of one sender must arrive as 0, 1, 2
    // and so on.
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Channel, AssigningASenderLetsGoOfItsOldChannel) {
  auto [tx1, rx1] = channel<int>();
  auto [tx2, rx2] = channel<int>();
  Sender<int> moved = std::move(tx1);
  EXPECT_FALSE(tx1);  // NOLINT(bugprone-use-after-move): a moved-from sender is empty
  // `moved` was the last sender of the first channel, so assigning over it must disconnect `rx1`;
  // a sender left behind would show as `Empty`.
  moved = tx2;
  RecvError why{};
  EXPECT_EQ(rx1.try_recv(&why), std::nullopt);
  EXPECT_EQ(why, RecvError::Disconnected);
  EXPECT_FALSE(moved.send(5));
  tx2 = {};
  EXPECT_EQ(rx2.try_recv(), 5);
  EXPECT_EQ(rx2.try_recv(&why), std::nullopt);
  EXPECT_EQ(why, RecvError::Empty);  // `moved` still holds the channel
}

TEST(Channel, MoveOnlyValues) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  EXPECT_FALSE(tx.send(std::make_unique<int>(3)));
  auto got = rx.recv();
  // Checks the optional first and then the pointer in it, as the next line goes through both.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 3);
}

}  // namespace
}  // namespace tavro_core::base
