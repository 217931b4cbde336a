#pragma once
// The worker queue: a fixed pool of threads named "glants-job-N" that runs
// search jobs by number, never the same job number twice at the same time in
// this process, and reports how busy the pool is. Search jobs never run on a
// request thread; routes hand job numbers to the queue instead.
//
// The process has one queue, created at start-up with the pool size from the
// settings and the job runner's worker entry as its job function. Tests make
// their own independent `WorkerQueue` objects with a job function of their own.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace glants::queue {

// What a pool task runs for one job number: the job runner's worker entry in
// production. Whatever it throws becomes the task's outcome.
using JobFunction = std::function<void(long long job_id)>;

namespace detail {
struct QueueCore;
}

// queued: submitted, not started; running: the job function runs; finished: it returned or threw.
enum class TaskState { queued, running, finished };

// The handle of one task of the queue: whether it has started, whether it has
// finished, and its outcome. Thread-safe; shared by the queue and its callers.
class JobTask {
 public:
  explicit JobTask(long long job_id) : job_id_(job_id) {}
  JobTask(const JobTask&) = delete;
  JobTask& operator=(const JobTask&) = delete;

  long long job_id() const { return job_id_; }
  TaskState state() const;
  // True once the job function has returned or thrown and the job's map entry is gone.
  bool done() const { return state() == TaskState::finished; }
  // True while the job function runs (started, not finished).
  bool running() const { return state() == TaskState::running; }
  // Blocks until the task has finished.
  void wait() const;
  // Blocks until the task has finished or `timeout` has passed; true when finished.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // The error the job function ended with; null while unfinished or when it succeeded.
  std::exception_ptr error() const;

 private:
  friend struct detail::QueueCore;
  void mark_running();
  void mark_finished(std::exception_ptr error);

  const long long job_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  TaskState state_ = TaskState::queued;
  std::exception_ptr error_;
};

using TaskHandle = std::shared_ptr<JobTask>;

// A pool of `max_workers` threads with a first-in, first-out queue of tasks and
// the map from job number to that job's newest task. Thread-safe: any thread
// may submit, take snapshots and shut down.
//
// `shutdown` does not wait for a running job; `stop` asks the running job
// functions to stop (through the queue's stop token, which reaches their
// requests and pauses) and joins the pool threads once they have ended.
// Destroying a WorkerQueue that was not stopped shuts it down and lets its
// threads go: tasks that are still queued or running finish on them, and they
// keep the state they need alive. A job function must therefore not refer to
// anything that dies before its tasks end.
class WorkerQueue {
 public:
  // Starts `max_workers` threads (at least 1) that run `job_function`.
  // Throws std::invalid_argument for a pool size below 1 or an empty function,
  // std::system_error when a thread cannot be started.
  WorkerQueue(int max_workers, JobFunction job_function);
  ~WorkerQueue();
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  int max_workers() const;

  // Returns the handle of the job's task when one is queued or running (no
  // second task is made); otherwise queues a new task for the job and returns
  // its handle. When the task finishes, its map entry is removed and its error,
  // if any, is dropped (the job runner has already recorded it).
  // Throws std::runtime_error when a new task is needed after `shutdown`.
  TaskHandle submit_job(long long job_id);

  // "max_workers", "running" (started, unfinished tasks), "pending" (queued
  // tasks) and "active" (running plus pending).
  std::map<std::string, int> worker_snapshot() const;

  // Stops taking new tasks and returns at once: running tasks are not waited
  // for and queued tasks are not cancelled; they still run, in order, after
  // which the threads end. Calling it again does nothing.
  void shutdown();

  // The end of the process: stops taking new tasks, leaves the queued ones
  // unstarted (their handles stay queued), requests the stop of stop_token()
  // and waits up to `bound` for every pool thread to end; the ended threads are
  // joined. True when they all ended; a job function that has not returned
  // yet keeps running on its thread (join() waits for it).
  bool stop(std::chrono::milliseconds bound);
  // Waits, without a bound, for every pool thread to end and joins it. For
  // after stop(); calling it again does nothing.
  void join();
  // True once `stop` was called: what a job function asks at its checks.
  bool stop_requested() const;
  // The token that stop() requests: handed to the job functions so that their
  // requests and pauses end with it.
  std::stop_token stop_token() const;

  // Number of job numbers whose queued or running task is in the map. A task's
  // entry is gone by the time its handle reads finished.
  std::size_t tracked_job_count() const;

 private:
  std::shared_ptr<detail::QueueCore> core_;
  std::mutex threads_mutex_;  // guards threads_ for stop, join and the destructor
  std::vector<std::thread> threads_;
};

// ---- The process-wide queue -------------------------------------------------------

// Creates the queue of the process. Called once at start-up; a second call
// throws std::logic_error. Fails like the WorkerQueue constructor.
void create_worker_queue(int max_workers, JobFunction job_function);

// The queue of the process; throws std::logic_error before create_worker_queue.
WorkerQueue& process_worker_queue();

// `submit_job` and `worker_snapshot` of the process-wide queue.
TaskHandle submit_job(long long job_id);
std::map<std::string, int> worker_snapshot();

// Hands a job number to the process-wide queue and ignores the handle; what
// routes call after creating, resuming or starting jobs.
void launch_job_worker(long long job_id);

// Shuts the process-wide queue down without waiting. Does nothing when no
// queue was created.
void shutdown_worker_queue();

// The exit hook: `stop(bound)` of the process-wide queue; true when no queue
// was created.
bool stop_worker_queue(std::chrono::milliseconds bound);
// `join` of the process-wide queue; nothing when none was created.
void join_worker_queue();
// `stop_requested` of the process-wide queue; false when none was created.
bool stop_requested();
// `stop_token` of the process-wide queue; a token that is never requested
// when none was created.
std::stop_token stop_token();

}  // namespace glants::queue
