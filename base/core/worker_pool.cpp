#include "base/core/worker_pool.hpp"

#include <algorithm>

namespace quillmarsh {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      // Queued work still runs on shutdown so no future is left without a value.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

WorkerPool& command_pool() {
  static WorkerPool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

WorkerPool& blocking_pool() {
  // Blocking work waits on pipes and processes more than on the processor.
  static WorkerPool pool(16);
  return pool;
}

}  // namespace quillmarsh
