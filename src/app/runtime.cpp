/*
 * Provides a fixed pool of worker threads that drains one shared task queue, a wake-up signal, a
 * single-holder permit and a sleep that can be stopped. Each of them waits on a condition variable
 * together with a stop token, so a stop request wakes its waiters without waiting for a notify.
 * The pool's threads read the pool's own stop source, and shutdown uses that source to refuse new
 * tasks, drop queued ones and join the threads.
 */
#include "app/runtime.hpp"

namespace qm {

WorkerPool::WorkerPool(std::size_t threads) {
  // A request for zero threads is raised to one, so posted tasks always have a worker.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(stop_.get_token()); });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
  // Stop is requested before the queue is cleared, so from here on post drops new tasks. Queued
  // tasks never run, and a running task sees its token stopped.
  stop_.request_stop();
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  cv_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::post(std::function<void()> task) {
  // A task that ignores stop is wrapped into the stop-aware form, so both overloads share one
  // queue.
  post(std::function<void(std::stop_token)>([t = std::move(task)](std::stop_token) { t(); }));
}

void WorkerPool::post(std::function<void(std::stop_token)> task) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock shutdown uses to clear the queue, so a task posted after
    // shutdown is dropped without running.
    if (stop_.stop_requested()) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::work(std::stop_token st) {
  for (;;) {
    std::function<void(std::stop_token)> task;
    {
      std::unique_lock lock(mutex_);
      // The wait gives false once stop is requested with nothing queued. The task then runs
      // outside the lock, so other workers can take tasks meanwhile.
      if (!cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(st);
  }
}

void NotifySignal::notify() {
  {
    std::lock_guard lock(mutex_);
    // This is a flag, not a count, so several notify calls before one wait wake it only once.
    pending_ = true;
  }
  cv_.notify_one();
}

WaitResult NotifySignal::wait(std::stop_token st) {
  std::unique_lock lock(mutex_);
  // A notify that came before the wait is not lost, and clearing the flag consumes it.
  if (!cv_.wait(lock, st, [this] { return pending_; })) return WaitResult::Stopped;
  pending_ = false;
  return WaitResult::Woken;
}

WaitResult NotifySignal::wait_for(std::chrono::steady_clock::duration timeout, std::stop_token st) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, st, timeout, [this] { return pending_; })) {
    // wait_for gives false both on stop and on timeout, so the token tells the two apart.
    return st.stop_requested() ? WaitResult::Stopped : WaitResult::Timeout;
  }
  pending_ = false;
  return WaitResult::Woken;
}

Permit::Guard Permit::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
  return Guard(this);
}

std::optional<Permit::Guard> Permit::acquire(std::stop_token st) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, st, [this] { return !held_; })) return std::nullopt;
  held_ = true;
  return Guard(this);
}

// Never blocks, and gives nullopt while another holder has the permit.
std::optional<Permit::Guard> Permit::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void Permit::release() {
  {
    std::lock_guard lock(mutex_);
    // Clearing held_ lets exactly one waiter in, through notify_one.
    held_ = false;
  }
  cv_.notify_one();
}

bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true and the mutex and condition variable are local, so the wait ends
  // only at the timeout or on stop. The result is true when the full duration passed.
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace qm
