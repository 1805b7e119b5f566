// The worker pool of a client: the uploads that run without the
// interpreter lock and the helpers of a ZIP extraction work on it, while
// requests run on the calling thread.
//
// One pool per client, shared by reference with every object the client
// hands out; the last share stops and joins the threads. Requests are
// started from caller threads that block until the work is done, so a
// worker thread that starts a request would wait for itself: run() refuses
// that with the internal fault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto {

// Message of the internal fault raised by Runtime::run on a worker thread.
extern const char kRuntimeReentryMessage[];

class Runtime {
 public:
  // Starts the workers: std::thread::hardware_concurrency() of them, at
  // least 2. Throws velto::Error(RuntimeError, <system's description>) when
  // a thread cannot be started, after joining those already started.
  static std::shared_ptr<Runtime> create();

  // Stops the workers once the queued tasks are done and joins them.
  //
  // The last share must be dropped on a thread of its own, never on one of
  // this pool's workers (a spawned task that holds the last share): a
  // thread cannot join itself. Should it happen anyway, that one worker is
  // detached instead of joined; it touches only the queue state it co-owns
  // and ends as soon as its current task has returned. Every other worker
  // is joined here.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on a worker and blocks the calling thread until it returns;
  // gives back its value or rethrows what it threw. On one of any pool's
  // worker threads it throws velto::Error(InternalFault,
  // kRuntimeReentryMessage) and runs nothing.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<std::decay_t<F>&> {
    return start(std::forward<F>(f)).get();
  }

  // run() for a caller that must keep an eye on something while it waits
  // (pending signals): every `interval` until `f` has returned, the
  // waiting thread calls `between()`. When that throws, the wait for `f`
  // goes on, since `f` may still use what the caller lent it (whatever
  // `between` did before throwing is what makes `f` end soon); then `f`'s
  // outcome is dropped and what `between` threw comes out.
  template <class F, class Between>
  auto run_checking(F&& f, std::chrono::milliseconds interval, Between&& between)
      -> std::invoke_result_t<std::decay_t<F>&> {
    auto outcome = start(std::forward<F>(f));
    while (outcome.wait_for(interval) != std::future_status::ready) {
      try {
        between();
      } catch (...) {
        outcome.wait();
        throw;
      }
    }
    return outcome.get();
  }

  // Queues `task` for a worker and returns at once. The task must handle
  // its own failures: anything it throws is dropped so the worker lives on.
  void spawn(std::function<void()> task);

  // True on a worker thread of any Runtime.
  static bool on_worker_thread() noexcept;

  std::size_t thread_count() const noexcept { return threads_.size(); }

  // How many threads can usefully work side by side: the workers, but no
  // more than the processors this process may run on (a process pinned to
  // two of eight cores gets two).
  std::size_t parallelism() const noexcept;

 private:
  // Hands `f` to a worker (refused on a worker thread, as for run()); the
  // future holds its value or what it threw.
  template <class F>
  std::future<std::invoke_result_t<std::decay_t<F>&>> start(F&& f) {
    using Fn = std::decay_t<F>;
    using Result = std::invoke_result_t<Fn&>;
    refuse_on_worker_thread();
    struct Call {
      std::optional<Fn> fn;
      std::promise<Result> promise;
    };
    auto call = std::make_shared<Call>();
    call->fn.emplace(std::forward<F>(f));
    std::future<Result> outcome = call->promise.get_future();
    // The callable is destroyed before the caller is woken, so whatever it
    // captured (a share of this Runtime, say) is let go on the worker while
    // the caller still holds its own share.
    spawn([call] {
      try {
        if constexpr (std::is_void_v<Result>) {
          (*call->fn)();
          call->fn.reset();
          call->promise.set_value();
        } else {
          Result value = (*call->fn)();
          call->fn.reset();
          call->promise.set_value(std::forward<Result>(value));
        }
      } catch (...) {
        call->fn.reset();
        call->promise.set_exception(std::current_exception());
      }
    });
    return outcome;
  }

  // Co-owned by the Runtime and by each worker, so a worker that is
  // detached (see the destructor) never reaches freed memory.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };

  Runtime();
  static void worker_main(std::shared_ptr<Queue> queue);
  static void refuse_on_worker_thread();

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace velto
