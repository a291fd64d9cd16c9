/*
 * Tests a bounded queue of frame records, first from one thread, then with threads that push, wait
 * and interrupt, and last through a waker that turns a socket readable. Each test record derives
 * its fields from one sequence number, so a popped frame can be checked against values worked out
 * again from that number. A blocking reader reads the epoch, tries to pop, and only then waits on
 * that epoch; an interrupt that falls in between then ends the wait at once. The ten-second
 * deadlines are upper limits that a run reaches only when a wakeup is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "frame_ring.hpp"
#include "socket_pair.hpp"
#include "wake_socket.hpp"

namespace {

using kavlith::stream::FrameColumns;
using kavlith::stream::FrameRecord;
using kavlith::stream::FrameRing;
using kavlith::stream::WakeSocket;
using WaitResult = FrameRing::WaitResult;

// The fields are scaled differently so that mixed-up columns show: sequence 11 gives timestamp
// 110, received_ns 1100 and contact_index 11. Setting the last of the 96 quaternion floats makes a
// wrong stride visible; whatever is not set here stays zero.
FrameRecord record(std::uint64_t seq) {
  FrameRecord r{};
  r.sequence = seq;
  r.timestamp = seq * 10;
  r.received_ns = static_cast<std::int64_t>(seq) * 100;
  r.contact_index = static_cast<std::int8_t>(seq % 12);
  r.translation[0] = static_cast<float>(seq);
  r.quaternions[95] = static_cast<float>(seq);
  return r;
}

/// Column storage for a batch read of up to n frames.
struct Batch {
  // The vectors start zeroed, so a slot that a pop leaves alone reads as 0. A frame takes 3
  // translation and 96 quaternion floats.
  explicit Batch(std::size_t n)
      : trans(3 * n), quats(96 * n), contact(n), ts(n), received(n), seq(n), capture(n) {}
  // The pointers lead into this batch's vectors, so the result must not be used after the batch is
  // gone.
  FrameColumns columns() {
    return {trans.data(),    quats.data(), contact.data(), ts.data(),
            received.data(), seq.data(),   capture.data()};
  }
  std::vector<float> trans, quats;
  std::vector<std::int8_t> contact;
  std::vector<std::uint64_t> ts;
  std::vector<std::int64_t> received;
  std::vector<std::uint64_t> seq;
  std::vector<std::int64_t> capture;
};

/// A waker over a socket pair, as the async reader uses one.
struct Waker {
  kavlith::test::SocketPair pair;
  // Must stay below pair: members are initialised in declaration order, and this one needs the
  // pair's write end.
  WakeSocket socket{pair.write_end()};
};

bool readable(const Waker& w, int timeout_ms) { return w.pair.readable(timeout_ms); }

// The deadline counts from this call, on the ring's own clock.
FrameRing::Clock::time_point in(std::chrono::milliseconds d) { return FrameRing::Clock::now() + d; }

TEST(Ring, BurstLargerThanTheRingKeepsTheNewestInOrderAndCountsEveryDrop) {
  FrameRing ring(4);
  for (std::uint64_t i = 1; i <= 11; ++i) ring.push(record(i));
  EXPECT_EQ(ring.size(), 4u);
  // Eleven pushes into four slots push out the oldest seven, 1 to 7, and leave 8 to 11.
  EXPECT_EQ(ring.dropped(), 7u);
  Batch b(8);
  // Asking for more than is queued returns what there is, without waiting for the rest.
  ASSERT_EQ(ring.pop(8, b.columns()), 4u);
  EXPECT_EQ(b.seq, (std::vector<std::uint64_t>{8, 9, 10, 11, 0, 0, 0, 0}));
  // Every field of each record lands at its frame's index.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto seq = b.seq[i];
    EXPECT_EQ(b.ts[i], seq * 10);
    EXPECT_EQ(b.received[i], static_cast<std::int64_t>(seq) * 100);
    EXPECT_EQ(b.contact[i], static_cast<std::int8_t>(seq % 12));
    EXPECT_EQ(b.trans[3 * i], static_cast<float>(seq));
    EXPECT_EQ(b.quats[96 * i + 95], static_cast<float>(seq));
  }
  EXPECT_EQ(ring.size(), 0u);
}

TEST(Ring, PartialPopsAcrossTheWrapKeepOrder) {
  FrameRing ring(5);
  std::uint64_t next = 1, expect = 1;
  // Each round pushes three frames and takes three, two as a batch and one singly. At most three
  // of the five slots are in use, so nothing may be dropped while 60 frames pass through.
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 3; ++k) ring.push(record(next++));
    Batch b(2);
    ASSERT_EQ(ring.pop(2, b.columns()), 2u);
    for (auto s : b.seq) EXPECT_EQ(s, expect++);
    FrameRecord one;
    ASSERT_TRUE(ring.pop_one(&one));
    EXPECT_EQ(one.sequence, expect++);
  }
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(Ring, CapacityZeroKeepsNothing) {
  FrameRing ring(0);
  ring.push(record(1));
  FrameRecord r;
  EXPECT_FALSE(ring.pop_one(&r));
  EXPECT_EQ(ring.size(), 0u);
  // A frame that a ring without slots turns away does not count as dropped.
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(Ring, WaitEndsOnAFrameOnAnInterruptOrAtTheDeadline) {
  FrameRing ring(4);
  EXPECT_EQ(ring.wait_until(ring.epoch(), in(std::chrono::milliseconds(20))),
            WaitResult::kTimedOut);

  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring.push(record(1));
  });
  EXPECT_EQ(ring.wait_until(ring.epoch(), in(std::chrono::seconds(10))), WaitResult::kFrames);
  pusher.join();
  FrameRecord r;
  // The frame has to be taken out, or the next wait would end at once with kFrames.
  ASSERT_TRUE(ring.pop_one(&r));

  // Read before the closer starts, so the interrupt is sure to come after this epoch.
  const auto epoch = ring.epoch();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring.interrupt();
  });
  EXPECT_EQ(ring.wait_until(epoch, in(std::chrono::seconds(10))), WaitResult::kInterrupted);
  closer.join();
  // An interrupt that came before the wait began is not missed.
  EXPECT_EQ(ring.wait_until(epoch, in(std::chrono::seconds(10))), WaitResult::kInterrupted);
}

TEST(Ring, BatchWaitEndsOnlyOnceTheBatchIsQueued) {
  FrameRing ring(8);
  std::thread pusher([&] {
    for (std::uint64_t i = 1; i <= 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ring.push(record(i));
    }
  });
  EXPECT_EQ(ring.wait_until(ring.epoch(), in(std::chrono::seconds(10)), 5), WaitResult::kFrames);
  // Read before the pusher is joined: a wait that ended early sees fewer. (A counter bumped by
  // the pusher after each push would race with the waiter the fifth push wakes.)
  EXPECT_EQ(ring.size(), 5u);
  pusher.join();
}

TEST(Ring, BatchWaitTimesOutWithFewerFramesAndIsCappedAtTheCapacity) {
  FrameRing ring(4);
  ring.push(record(1));
  EXPECT_EQ(ring.wait_until(ring.epoch(), in(std::chrono::milliseconds(30)), 2),
            WaitResult::kTimedOut);
  EXPECT_EQ(ring.size(), 1u);
  // Fills the ring to exactly four frames without a drop.
  for (std::uint64_t i = 2; i <= 4; ++i) ring.push(record(i));
  // More than the ring holds would never come: a full ring is a whole batch.
  EXPECT_EQ(ring.wait_until(ring.epoch(), in(std::chrono::seconds(10)), 100), WaitResult::kFrames);
}

TEST(Ring, ReadersWaitingForDifferentBatchesEachWakeForTheirOwn) {
  FrameRing ring(16);
  const auto epoch = ring.epoch();
  std::atomic<std::size_t> small_saw{0}, large_saw{0};
  std::thread small([&] {
    if (ring.wait_until(epoch, in(std::chrono::seconds(10)), 2) == WaitResult::kFrames) {
      // No one pops in this test, so the size only grows, and more pushes may land before it is
      // read. Hence the check for at least 2 here, but for exactly 6 after the last push.
      small_saw = ring.size();
    }
  });
  std::atomic<bool> large_before_deadline{false};
  std::thread large([&] {
    const auto deadline = in(std::chrono::seconds(10));
    if (ring.wait_until(epoch, deadline, 6) == WaitResult::kFrames) {
      large_saw = ring.size();
      // The result alone is not enough: a reader that slept until its deadline could still find
      // six frames and report kFrames.
      large_before_deadline = FrameRing::Clock::now() < deadline;
    }
  });
  // Gives both readers time to fall asleep before the first push.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (std::uint64_t i = 1; i <= 6; ++i) {
    ring.push(record(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  small.join();
  large.join();
  // The small batch's notification must not leave the larger reader asleep until its deadline.
  EXPECT_GE(small_saw.load(), 2u);
  EXPECT_EQ(large_saw.load(), 6u);
  EXPECT_TRUE(large_before_deadline.load());
}

TEST(Ring, EveryBlockedReaderWakesOnInterrupt) {
  FrameRing ring(4);
  // One epoch for all the readers, taken before they start, so a thread that is slow to start
  // still notices the interrupt.
  const auto epoch = ring.epoch();
  std::atomic<int> interrupted{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      if (ring.wait_until(epoch, in(std::chrono::seconds(10))) == WaitResult::kInterrupted) {
        ++interrupted;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ring.interrupt();
  for (auto& t : readers) t.join();
  EXPECT_EQ(interrupted.load(), 4);
}

TEST(Ring, ProducerAndReadersLoseNothingButWhatIsCountedAsDropped) {
  constexpr std::uint64_t kFrames = 200000;
  FrameRing ring(64);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<int> out_of_order{0};
  auto reader = [&](bool batches) {
    std::uint64_t last = 0;
    Batch b(16);
    for (;;) {
      // The epoch must be read before the pop and before done is checked. If the final interrupt
      // comes after those checks, the wait below sees an outdated epoch and returns at once
      // instead of sleeping out its deadline.
      const auto epoch = ring.epoch();
      if (batches) {
        const std::size_t n = ring.pop(16, b.columns());
        for (std::size_t i = 0; i < n; ++i) {
          // Numbers may skip, because the other reader or a drop took those between, but they must
          // not repeat or fall.
          if (b.seq[i] <= last) ++out_of_order;
          last = b.seq[i];
        }
        taken += n;
        if (n) continue;
      } else {
        FrameRecord r;
        if (ring.pop_one(&r)) {
          if (r.sequence <= last) ++out_of_order;
          last = r.sequence;
          ++taken;
          continue;
        }
      }
      if (done.load()) return;
      ring.wait_until(epoch, in(std::chrono::seconds(10)));
    }
  };
  std::thread batch_reader(reader, true);
  std::thread single_reader(reader, false);
  for (std::uint64_t i = 1; i <= kFrames; ++i) ring.push(record(i));
  // Set before the interrupt: a reader woken first would find done still false and go back to
  // sleep on the new epoch.
  done = true;
  ring.interrupt();
  batch_reader.join();
  single_reader.join();
  EXPECT_EQ(out_of_order.load(), 0);  // each reader sees increasing sequence numbers
  // A reader can find the ring empty just before the last pushes and then see done, so frames may
  // be left over. That is why size() belongs in the sum.
  EXPECT_EQ(taken.load() + ring.dropped() + ring.size(), kFrames);
}

TEST(Waker, ArmedWakerTurnsReadableOnTheNextPushOnce) {
  FrameRing ring(4);
  Waker w;
  EXPECT_FALSE(readable(w, 0));
  ASSERT_TRUE(ring.arm(&w.socket, ring.epoch()));
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ring.push(record(1));
  });
  EXPECT_TRUE(readable(w, 10000));
  pusher.join();
  // Empties the socket, so that it can turn readable again only through a new signal.
  w.pair.drain();
  EXPECT_FALSE(readable(w, 0));
  // Signalled once per arming, not per frame.
  ring.push(record(2));
  EXPECT_FALSE(readable(w, 0));
}

TEST(Waker, ArmRefusesWhenThereIsNothingToWaitFor) {
  FrameRing ring(4);
  Waker w;
  const auto epoch = ring.epoch();
  ring.interrupt();
  // The interrupt has made this epoch outdated, so arming is refused. The second attempt has a
  // current epoch but finds a frame queued. Neither refusal leaves a signal on the socket.
  EXPECT_FALSE(ring.arm(&w.socket, epoch));
  ring.push(record(1));
  EXPECT_FALSE(ring.arm(&w.socket, ring.epoch()));
  EXPECT_FALSE(readable(w, 0));
}

TEST(Waker, InterruptSignalsAndDisarmForgets) {
  FrameRing ring(4);
  Waker a, b;
  ASSERT_TRUE(ring.arm(&a.socket, ring.epoch()));
  ASSERT_TRUE(ring.arm(&b.socket, ring.epoch()));
  ring.disarm(&b.socket);
  ring.interrupt();
  EXPECT_TRUE(readable(a, 10000));
  EXPECT_FALSE(readable(b, 0));
}

TEST(Waker, ArmingRacingPushesNeverMissesAFrame) {
  // The async reader's loop: arm, and when armed wait for the descriptor; then take frames.
  constexpr std::uint64_t kFrames = 20000;
  // With room for every frame nothing is dropped, so the loop can count on reaching kFrames.
  FrameRing ring(kFrames);
  Waker w;
  std::thread pusher([&] {
    for (std::uint64_t i = 1; i <= kFrames; ++i) ring.push(record(i));
  });
  std::uint64_t got = 0;
  int stalls = 0;
  FrameRecord r;
  while (got < kFrames && stalls == 0) {
    if (ring.pop_one(&r)) {
      ++got;
      continue;
    }
    // Drain before arming, not after: a push right after arming signals the socket, and a later
    // drain would swallow that signal and stall the loop.
    w.pair.drain();
    // When arm refuses, the loop goes straight back to popping. Ten silent seconds after a
    // successful arm count as a missed frame and end the loop.
    if (ring.arm(&w.socket, ring.epoch()) && !readable(w, 10000)) ++stalls;
  }
  pusher.join();
  // The waker is destroyed before the ring, which was declared first, so the ring must forget it
  // here.
  ring.disarm(&w.socket);
  EXPECT_EQ(stalls, 0);
  EXPECT_EQ(got, kFrames);
}

}  // namespace
