#include "app/queue/worker_queue.h"
#include "app/util/scope_guard.h"

#include <pthread.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace glants::queue {

// ---- JobTask -----------------------------------------------------------------------

TaskState JobTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void JobTask::wait() const {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return state_ == TaskState::finished; });
}

bool JobTask::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, timeout, [this] { return state_ == TaskState::finished; });
}

std::exception_ptr JobTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void JobTask::mark_running() {
  std::lock_guard lock(mutex_);
  state_ = TaskState::running;
}

void JobTask::mark_finished(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    state_ = TaskState::finished;
    error_ = std::move(error);
  }
  finished_.notify_all();
}

// ---- The state shared by a queue and its pool threads -------------------------------

namespace detail {

// Each pool thread holds a reference, so this outlives the WorkerQueue object
// (and the end of main) for as long as a task still runs.
struct QueueCore {
  QueueCore(int workers, JobFunction function) : max_workers(workers), job_function(std::move(function)) {}

  const int max_workers;
  const JobFunction job_function;

  // The queue's lock (not re-entrant): guards `jobs` only, and is held for the
  // submission itself so that a task cannot finish before its entry exists.
  // Lock order: `lock`, then `pool_mutex`.
  std::mutex lock;
  std::map<long long, TaskHandle> jobs;

  // The pool's own first-in, first-out queue.
  std::mutex pool_mutex;
  std::condition_variable pool_ready;
  std::deque<TaskHandle> waiting;
  bool closed = false;
  // Set by stop(): queued tasks no longer start; the job function may ask.
  bool stopping = false;
  // Requested by stop(); its tokens reach the running job functions.
  std::stop_source stop_source;
  // Pool threads that have not returned yet; `threads_ended` tells when one does.
  int live_threads = 0;
  std::condition_variable threads_ended;

  void close(bool stop) {
    {
      std::lock_guard pool_lock(pool_mutex);
      closed = true;
      if (stop) stopping = true;
    }
    pool_ready.notify_all();
  }

  void thread_started() {
    std::lock_guard pool_lock(pool_mutex);
    ++live_threads;
  }

  void thread_ended() {
    {
      std::lock_guard pool_lock(pool_mutex);
      --live_threads;
    }
    threads_ended.notify_all();
  }

  // The completion hook, run on the pool thread after the job function: drops
  // the job's entry unless a newer task holds it, then marks the handle
  // finished. The entry goes first so that whoever sees the handle finished
  // also sees the entry gone; a submission in between finds no entry and
  // starts a new task, which is sound because this task's job function has
  // already returned. The error stays in the handle and is otherwise dropped:
  // the job runner has already written it to the worker error log.
  //
  // Because the hook runs here and not in the submitting thread, a task that
  // finishes while `submit_job` still holds the lock simply waits for it.
  void finish(const TaskHandle& task, std::exception_ptr error) {
    {
      std::lock_guard guard(lock);
      auto entry = jobs.find(task->job_id());
      if (entry != jobs.end() && entry->second == task) jobs.erase(entry);
    }
    task->mark_finished(std::move(error));
  }

  // One pool thread: runs tasks in submission order until the queue is shut
  // down and drained. Nothing may escape: an exception leaving a thread would
  // end the process.
  static void serve(const std::shared_ptr<QueueCore>& core, int number) {
    // "glants-job-8" is well within the 15 characters a Linux thread name holds.
    std::string name = "glants-job-" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      TaskHandle task;
      {
        std::unique_lock pool_lock(core->pool_mutex);
        core->pool_ready.wait(pool_lock, [&] { return core->closed || !core->waiting.empty(); });
        if (core->waiting.empty() || core->stopping) return;  // shut down and drained, or stopped
        task = std::move(core->waiting.front());
        core->waiting.pop_front();
      }
      std::exception_ptr error;
      try {
        task->mark_running();
        core->job_function(task->job_id());
      } catch (...) {
        error = std::current_exception();
      }
      try {
        core->finish(task, std::move(error));
      } catch (...) {
        // Only a failing mutex gets here; the thread keeps serving.
      }
    }
  }
};

}  // namespace detail

// ---- WorkerQueue ---------------------------------------------------------------------

WorkerQueue::WorkerQueue(int max_workers, JobFunction job_function) {
  if (max_workers < 1) throw std::invalid_argument("max_workers must be at least 1");
  if (!job_function) throw std::invalid_argument("the worker queue needs a job function");
  core_ = std::make_shared<detail::QueueCore>(max_workers, std::move(job_function));
  try {
    for (int number = 1; number <= max_workers; ++number) {
      core_->thread_started();
      util::ScopeGuard not_started([this] { core_->thread_ended(); });
      threads_.emplace_back([core = core_, number] {
        try {
          detail::QueueCore::serve(core, number);
        } catch (...) {
          // Unreachable in practice (serve catches per task); never terminate.
        }
        core->thread_ended();
      });
      not_started.dismiss();
    }
  } catch (...) {
    // The threads already started find the queue closed and empty, and end.
    core_->close(false);
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

WorkerQueue::~WorkerQueue() {
  core_->close(false);
  // Not stopped: the threads finish their tasks on their own and keep the core alive.
  std::lock_guard guard(threads_mutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

int WorkerQueue::max_workers() const { return core_->max_workers; }

TaskHandle WorkerQueue::submit_job(long long job_id) {
  std::lock_guard lock(core_->lock);
  auto existing = core_->jobs.find(job_id);
  if (existing != core_->jobs.end() && !existing->second->done()) return existing->second;

  auto task = std::make_shared<JobTask>(job_id);
  {
    std::lock_guard pool_lock(core_->pool_mutex);
    if (core_->closed) throw std::runtime_error("La cola de trabajos ya esta cerrada");
    core_->waiting.push_back(task);
  }
  core_->pool_ready.notify_one();
  core_->jobs[job_id] = task;
  return task;
}

std::map<std::string, int> WorkerQueue::worker_snapshot() const {
  std::vector<TaskHandle> unfinished;
  {
    std::lock_guard lock(core_->lock);
    for (const auto& entry : core_->jobs) {
      if (!entry.second->done()) unfinished.push_back(entry.second);
    }
  }
  int running = 0;
  int pending = 0;
  for (const TaskHandle& task : unfinished) {
    // One read per task: a task that finished since the collection counts nowhere.
    switch (task->state()) {
      case TaskState::running:
        ++running;
        break;
      case TaskState::queued:
        ++pending;
        break;
      case TaskState::finished:
        break;
    }
  }
  return {{"max_workers", core_->max_workers}, {"running", running}, {"pending", pending}, {"active", running + pending}};
}

void WorkerQueue::shutdown() { core_->close(false); }

bool WorkerQueue::stop(std::chrono::milliseconds bound) {
  core_->close(true);
  core_->stop_source.request_stop();
  bool ended;
  {
    std::unique_lock pool_lock(core_->pool_mutex);
    ended = core_->threads_ended.wait_for(pool_lock, bound, [&] { return core_->live_threads == 0; });
  }
  if (ended) join();  // every thread is past its last step: the joins are immediate
  return ended;
}

void WorkerQueue::join() {
  std::lock_guard guard(threads_mutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerQueue::stop_requested() const {
  std::lock_guard pool_lock(core_->pool_mutex);
  return core_->stopping;
}

std::stop_token WorkerQueue::stop_token() const { return core_->stop_source.get_token(); }

std::size_t WorkerQueue::tracked_job_count() const {
  std::lock_guard lock(core_->lock);
  return core_->jobs.size();
}

// ---- The process-wide queue ------------------------------------------------------

namespace {

std::mutex process_queue_mutex;
// Made with `new` and never deleted on purpose: pool threads may still run a
// job while the process exits, and a static destructor that tore the queue
// down under them could crash or block the exit.
WorkerQueue* process_queue = nullptr;

}  // namespace

void create_worker_queue(int max_workers, JobFunction job_function) {
  std::lock_guard lock(process_queue_mutex);
  if (process_queue) throw std::logic_error("the process worker queue already exists");
  process_queue = new WorkerQueue(max_workers, std::move(job_function));
}

WorkerQueue& process_worker_queue() {
  std::lock_guard lock(process_queue_mutex);
  if (!process_queue) throw std::logic_error("the process worker queue has not been created");
  return *process_queue;
}

TaskHandle submit_job(long long job_id) { return process_worker_queue().submit_job(job_id); }

std::map<std::string, int> worker_snapshot() { return process_worker_queue().worker_snapshot(); }

void launch_job_worker(long long job_id) { (void)submit_job(job_id); }

namespace {
WorkerQueue* existing_process_queue() {
  std::lock_guard lock(process_queue_mutex);
  return process_queue;
}
}  // namespace

void shutdown_worker_queue() {
  if (WorkerQueue* queue = existing_process_queue()) queue->shutdown();
}

bool stop_worker_queue(std::chrono::milliseconds bound) {
  WorkerQueue* queue = existing_process_queue();
  return !queue || queue->stop(bound);
}

void join_worker_queue() {
  if (WorkerQueue* queue = existing_process_queue()) queue->join();
}

bool stop_requested() {
  WorkerQueue* queue = existing_process_queue();
  return queue && queue->stop_requested();
}

std::stop_token stop_token() {
  WorkerQueue* queue = existing_process_queue();
  return queue ? queue->stop_token() : std::stop_token();
}

}  // namespace glants::queue
