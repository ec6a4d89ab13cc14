#pragma once
// The asynchronous run time: a fixed pool of worker threads, the notify-one signal, the
// single-holder permit, and cancellable sleeps. Cancellation is std::stop_token throughout.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

// Enough for the highest refresh concurrency (16) with its cycle, plus the scheduler, the
// sign-in wait, debounce timers and concurrent task commands.
inline constexpr std::size_t kDefaultWorkerThreads = 32;

// A fixed pool of worker threads. Tasks run in the order posted, several at once; a task may
// block (network calls run on these threads). Destroying the pool asks every running task to
// stop (through the pool's stop token), drops the tasks not yet started and joins the threads.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = kDefaultWorkerThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  // The task receives the pool's stop token, which is requested when the pool shuts down.
  void post(std::function<void(std::stop_token)> task);

  // Stops and joins the threads now (also done by the destructor). Later posts are dropped.
  void shutdown();

  std::stop_token stop_token() const { return stop_.get_token(); }
  std::size_t size() const { return threads_.size(); }

 private:
  void work(std::stop_token st);

  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void(std::stop_token)>> queue_;
  std::vector<std::jthread> threads_;
};

enum class WaitResult { Woken, Timeout, Stopped };

// A notify-one wake-up signal. notify() wakes one waiter; when nobody waits, the wake stays
// pending and ends the next wait at once. Several wakes before a wait count as one.
class NotifySignal {
 public:
  void notify();
  // Waits until woken or until `st` is stopped.
  WaitResult wait(std::stop_token st = {});
  // Waits until woken, until `timeout` has passed, or until `st` is stopped.
  WaitResult wait_for(std::chrono::steady_clock::duration timeout, std::stop_token st = {});

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A lock with a single holder whose holder may be any thread: one waits for it, the other
// takes it only if it is free at that moment. The holder releases it by dropping the guard.
class Permit {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : permit_(std::exchange(other.permit_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (permit_) permit_->release();
    }

   private:
    friend class Permit;
    explicit Guard(Permit* p) : permit_(p) {}
    Permit* permit_;
  };

  // Waits until the permit is free and takes it.
  Guard acquire();
  // Waits until the permit is free or `st` is stopped; none when stopped.
  std::optional<Guard> acquire(std::stop_token st);
  // Takes the permit only if it is free now.
  std::optional<Guard> try_acquire();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// Sleeps for `d` unless `st` is stopped first. Returns false when stopped.
bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token st);

}  // namespace qm
