#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "app/runtime.hpp"

using namespace std::chrono_literals;
using qm::NotifySignal;
using qm::WaitResult;

TEST(NotifySignal, WakesBeforeAWaitCountAsOnePending) {
  NotifySignal signal;
  // A wake given while nobody waits ends the next wait at once; two of them end only one wait.
  signal.notify();
  signal.notify();
  EXPECT_EQ(signal.wait_for(0ms), WaitResult::Woken);
  EXPECT_EQ(signal.wait_for(20ms), WaitResult::Timeout);
  signal.notify();
  EXPECT_EQ(signal.wait(), WaitResult::Woken);
}

TEST(NotifySignal, WakesAWaiterAndStopsOnRequest) {
  NotifySignal signal;
  auto woken = std::async(std::launch::async, [&] { return signal.wait(); });
  EXPECT_EQ(woken.wait_for(20ms), std::future_status::timeout);
  signal.notify();
  EXPECT_EQ(woken.get(), WaitResult::Woken);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return signal.wait_for(10s, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(stopped.get(), WaitResult::Stopped);
  // The stop consumed no wake: a later wake still ends a wait.
  signal.notify();
  EXPECT_EQ(signal.wait_for(0ms), WaitResult::Woken);
}

TEST(NotifySignal, OneWakeEndsOnlyOneOfTwoWaiters) {
  NotifySignal signal;
  std::atomic<int> woken{0};
  std::stop_source stop;
  std::jthread a([&] { if (signal.wait(stop.get_token()) == WaitResult::Woken) ++woken; });
  std::jthread b([&] { if (signal.wait(stop.get_token()) == WaitResult::Woken) ++woken; });
  std::this_thread::sleep_for(20ms);
  signal.notify();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.load(), 1);
  stop.request_stop();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(Permit, HasASingleHolder) {
  qm::Permit permit;
  {
    auto held = permit.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(permit.try_acquire());

    // A waiter gets it as soon as the holder lets go.
    auto waiter = std::async(std::launch::async, [&] { auto g = permit.acquire(); return true; });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    held.reset();
    EXPECT_TRUE(waiter.get());
  }
  auto again = permit.try_acquire();
  ASSERT_TRUE(again);

  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return permit.acquire(stop.get_token()).has_value(); });
  EXPECT_EQ(cancelled.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(cancelled.get());
}

TEST(WorkerPool, RunsTasksConcurrentlyAndStopsBlockedOnesOnShutdown) {
  std::atomic<int> stopped{0};
  {
    qm::WorkerPool pool(4);
    // Four tasks that each wait for the others: they only finish if they run at once.
    std::latch all(4);
    std::latch done(4);
    for (int i = 0; i < 4; ++i) {
      pool.post([&] {
        all.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();

    // A task blocked on a wait ends when the pool shuts down.
    std::latch started(1);
    pool.post([&](std::stop_token st) {
      NotifySignal never;
      started.count_down();
      if (never.wait(st) == WaitResult::Stopped) ++stopped;
    });
    started.wait();
  }
  EXPECT_EQ(stopped.load(), 1);
}

TEST(SleepFor, EndsEarlyWhenStopped) {
  std::stop_source stop;
  EXPECT_TRUE(qm::sleep_for(1ms, stop.get_token()));
  auto sleeper = std::async(std::launch::async, [&] { return qm::sleep_for(10s, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());
}
