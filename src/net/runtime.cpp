#include "net/runtime.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include "core/error.h"

namespace velto {

const char kRuntimeReentryMessage[] =
    "Cannot start a runtime from within a runtime: this thread is one of the "
    "client's worker threads, and a request started here would wait for "
    "itself";

namespace {
thread_local bool t_on_worker = false;
}  // namespace

Runtime::Runtime() : queue_(std::make_shared<Queue>()) {}

std::shared_ptr<Runtime> Runtime::create() {
  const std::size_t count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::shared_ptr<Runtime> runtime(new Runtime());
  runtime->threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) runtime->threads_.emplace_back(&Runtime::worker_main, runtime->queue_);
  } catch (const std::system_error& e) {
    // Dropping the only share joins the threads that did start.
    runtime.reset();
    throw Error(ErrorKind::RuntimeError, e.code().message());
  }
  return runtime;
}

Runtime::~Runtime() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == self)
      thread.detach();
    else
      thread.join();
  }
}

void Runtime::spawn(std::function<void()> task) {
  // The task may hold the last share of this Runtime and run (and drop it)
  // before spawn returns, so nothing of `this` is touched after the push.
  std::shared_ptr<Queue> queue = queue_;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
  }
  queue->wake.notify_one();
}

bool Runtime::on_worker_thread() noexcept { return t_on_worker; }

std::size_t Runtime::parallelism() const noexcept {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = std::max(1, CPU_COUNT(&set));
  }
  return std::max<std::size_t>(1, std::min(cpus, threads_.size()));
}

void Runtime::refuse_on_worker_thread() {
  if (t_on_worker) throw_internal_fault(kRuntimeReentryMessage);
}

void Runtime::worker_main(std::shared_ptr<Queue> queue) {
  t_on_worker = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      // Queued work is finished before a stop takes effect.
      if (queue->tasks.empty()) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
    // The task's captures go here, outside the lock: they may hold the last
    // share of the Runtime, whose destructor takes the lock.
    task = nullptr;
  }
}

}  // namespace velto
