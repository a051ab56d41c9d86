#pragma once

// Fixed-size thread pools. Command bodies run on the command pool; pipe round
// trips, helper processes, file and key-storage work run on the blocking pool,
// so a slow blocking call never starves the commands. A task that throws has
// its exception delivered through its future, like a failed task.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmarsh {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class F>
  auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  std::size_t size() const noexcept { return threads_.size(); }

 private:
  void post(std::function<void()> job);
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's two pools, made on first use.
WorkerPool& command_pool();
WorkerPool& blocking_pool();

}  // namespace quillmarsh
