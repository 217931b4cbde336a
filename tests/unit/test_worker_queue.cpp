#include "app/queue/worker_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/launch/startup_hooks.h"
#include "app/util/clock.h"
#include "tests/support/test_env.h"

namespace glants::queue {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything a test waits for; reached only when the queue is broken.
constexpr std::chrono::milliseconds kWait = 5s;

// A job function the tests steer: every call records its job number and the
// name of its thread, then blocks until its job number is released; a job
// marked as failing then raises its error.
class Gate {
 public:
  JobFunction function() {
    return [this](long long job_id) { run(job_id); };
  }

  void release(long long job_id) {
    std::lock_guard lock(mutex_);
    released_.insert(job_id);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void fail(long long job_id, std::function<void()> raise) {
    std::lock_guard lock(mutex_);
    failures_[job_id] = std::move(raise);
  }
  // Waits until `count` calls have started; false after kWait.
  bool wait_started(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return started_.size() >= count; });
  }
  std::vector<long long> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int runs(long long job_id) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(started_.begin(), started_.end(), job_id));
  }
  std::set<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  void run(long long job_id) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::function<void()> raise;
    {
      std::unique_lock lock(mutex_);
      started_.push_back(job_id);
      thread_names_.insert(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_ || released_.count(job_id) > 0; });
      if (auto failure = failures_.find(job_id); failure != failures_.end()) raise = failure->second;
    }
    if (raise) raise();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<long long> started_;
  std::set<std::string> thread_names_;
  std::set<long long> released_;
  std::map<long long, std::function<void()>> failures_;
  bool open_ = false;
};

class WorkerQueueTest : public ::testing::Test {
 protected:
  void start(int workers) { queue_ = std::make_unique<WorkerQueue>(workers, gate_.function()); }
  TaskHandle submit(long long job_id) {
    TaskHandle task = queue_->submit_job(job_id);
    handles_.push_back(task);
    return task;
  }
  std::map<std::string, int> snapshot() { return queue_->worker_snapshot(); }
  static std::map<std::string, int> counts(int max_workers, int running, int pending) {
    return {{"max_workers", max_workers}, {"running", running}, {"pending", pending}, {"active", running + pending}};
  }
  // Every task must end before the gate it blocks on goes away.
  void TearDown() override {
    gate_.release_all();
    for (const TaskHandle& task : handles_) EXPECT_TRUE(task->wait_for(kWait)) << "job " << task->job_id();
  }

  Gate gate_;
  std::unique_ptr<WorkerQueue> queue_;
  std::vector<TaskHandle> handles_;
};

TEST_F(WorkerQueueTest, SameHandleWhileQueuedOrRunningAndTheJobRunsOnce) {
  start(1);
  TaskHandle running = submit(1);
  ASSERT_TRUE(gate_.wait_started(1));
  TaskHandle queued = submit(2);
  ASSERT_EQ(running->state(), TaskState::running);
  ASSERT_EQ(queued->state(), TaskState::queued);

  EXPECT_EQ(queue_->submit_job(1), running);
  EXPECT_EQ(queue_->submit_job(2), queued);
  EXPECT_EQ(queue_->tracked_job_count(), 2u);

  gate_.release_all();
  ASSERT_TRUE(running->wait_for(kWait));
  ASSERT_TRUE(queued->wait_for(kWait));
  EXPECT_EQ(gate_.runs(1), 1);
  EXPECT_EQ(gate_.runs(2), 1);
  EXPECT_EQ(queue_->tracked_job_count(), 0u);
}

TEST_F(WorkerQueueTest, FinishedJobGetsANewTask) {
  start(1);
  gate_.release(7);
  TaskHandle first = submit(7);
  ASSERT_TRUE(first->wait_for(kWait));

  TaskHandle second = submit(7);
  EXPECT_NE(second, first);
  ASSERT_TRUE(second->wait_for(kWait));
  EXPECT_EQ(gate_.runs(7), 2);
  EXPECT_EQ(second->error(), nullptr);
}

TEST_F(WorkerQueueTest, SnapshotCountsRunningAndPendingTasks) {
  start(2);
  EXPECT_EQ(snapshot(), counts(2, 0, 0));
  submit(1);
  submit(2);
  ASSERT_TRUE(gate_.wait_started(2));
  submit(3);
  EXPECT_EQ(snapshot(), counts(2, 2, 1));

  // The freed thread takes the waiting job.
  gate_.release(1);
  ASSERT_TRUE(gate_.wait_started(3));
  EXPECT_EQ(snapshot(), counts(2, 2, 0));

  gate_.release_all();
  for (const TaskHandle& task : handles_) ASSERT_TRUE(task->wait_for(kWait));
  EXPECT_EQ(snapshot(), counts(2, 0, 0));
}

TEST_F(WorkerQueueTest, WaitingJobsRunInSubmissionOrder) {
  start(1);
  submit(1);
  ASSERT_TRUE(gate_.wait_started(1));
  for (long long job_id : {5, 3, 4, 2}) submit(job_id);
  gate_.release_all();
  ASSERT_TRUE(gate_.wait_started(5));
  EXPECT_EQ(gate_.started(), (std::vector<long long>{1, 5, 3, 4, 2}));
}

TEST_F(WorkerQueueTest, PoolThreadsAreNamedGlantsJob) {
  start(3);
  for (long long job_id : {1, 2, 3}) submit(job_id);
  // Three blocked jobs can only run on three different threads.
  ASSERT_TRUE(gate_.wait_started(3));
  EXPECT_EQ(gate_.thread_names(), (std::set<std::string>{"glants-job-1", "glants-job-2", "glants-job-3"}));
}

TEST_F(WorkerQueueTest, ShutdownReturnsWhileAJobRunsAndQueuedJobsStillRun) {
  start(1);
  TaskHandle running = submit(1);
  ASSERT_TRUE(gate_.wait_started(1));
  TaskHandle queued = submit(2);

  auto shutdown = std::async(std::launch::async, [&] { queue_->shutdown(); });
  bool returned = shutdown.wait_for(kWait) == std::future_status::ready;
  if (!returned) gate_.release_all();  // lets a blocked shutdown end so the test can fail
  ASSERT_TRUE(returned) << "shutdown waited for the running job";
  EXPECT_EQ(running->state(), TaskState::running);
  EXPECT_EQ(queued->state(), TaskState::queued);

  EXPECT_THROW(queue_->submit_job(3), std::runtime_error);
  EXPECT_EQ(queue_->submit_job(2), queued) << "a job still waiting keeps its task";

  gate_.release_all();
  ASSERT_TRUE(queued->wait_for(kWait));
  EXPECT_EQ(queued->error(), nullptr);
  EXPECT_EQ(gate_.started(), (std::vector<long long>{1, 2}));
}

// The end of the process: the running job is told to stop and waited for with
// a bound; the queued one never starts.
TEST_F(WorkerQueueTest, StopWaitsForTheRunningJobWithABoundAndLeavesQueuedJobsUnstarted) {
  start(1);
  TaskHandle running = submit(1);
  ASSERT_TRUE(gate_.wait_started(1));
  TaskHandle queued = queue_->submit_job(2);  // never starts, so the tear-down does not wait for it
  EXPECT_FALSE(queue_->stop_requested());

  EXPECT_FALSE(queue_->stop(50ms));  // the running job has not returned yet
  EXPECT_TRUE(queue_->stop_requested());
  EXPECT_THROW(queue_->submit_job(3), std::runtime_error);

  gate_.release(1);
  EXPECT_TRUE(queue_->stop(kWait));  // the pool thread ends once its job returns
  EXPECT_TRUE(running->done());
  EXPECT_EQ(queued->state(), TaskState::queued);
  EXPECT_EQ(gate_.started(), std::vector<long long>{1});
}

TEST_F(WorkerQueueTest, DestroyedQueueLetsItsTasksFinish) {
  start(1);
  TaskHandle running = submit(1);
  ASSERT_TRUE(gate_.wait_started(1));
  TaskHandle queued = submit(2);

  queue_.reset();  // returns without waiting; the threads keep what they need
  EXPECT_FALSE(running->done());

  gate_.release_all();
  ASSERT_TRUE(queued->wait_for(kWait));
  EXPECT_TRUE(running->done());
  EXPECT_EQ(gate_.started(), (std::vector<long long>{1, 2}));
}

struct FailureCase {
  const char* name;
  std::function<void()> raise;
  std::function<void(std::exception_ptr)> check;
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class FailingTaskTest : public WorkerQueueTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingTaskTest, LeavesNoEntryAndDoesNotDisturbOtherTasks) {
  start(2);
  gate_.fail(1, GetParam().raise);
  TaskHandle failing = submit(1);
  TaskHandle other = submit(2);
  ASSERT_TRUE(gate_.wait_started(2));

  gate_.release(1);
  ASSERT_TRUE(failing->wait_for(kWait));
  ASSERT_NE(failing->error(), nullptr);
  GetParam().check(failing->error());
  EXPECT_EQ(other->state(), TaskState::running);
  EXPECT_EQ(queue_->tracked_job_count(), 1u) << "only the running job keeps an entry";
  EXPECT_EQ(snapshot(), counts(2, 1, 0));

  // Job 2 holds the other thread, so job 3 can only start on the thread whose job failed.
  submit(3);
  ASSERT_TRUE(gate_.wait_started(3));

  gate_.release_all();
  for (const TaskHandle& task : {other, handles_.back()}) {
    ASSERT_TRUE(task->wait_for(kWait));
    EXPECT_EQ(task->error(), nullptr);
  }
  EXPECT_EQ(queue_->tracked_job_count(), 0u);
  EXPECT_NE(submit(1), failing) << "a failed job can run again";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FailingTaskTest,
    ::testing::Values(
        FailureCase{"standard_error", [] { throw std::runtime_error("Job no encontrado"); },
                    [](std::exception_ptr error) {
                      try {
                        std::rethrow_exception(error);
                      } catch (const std::runtime_error& raised) {
                        EXPECT_STREQ(raised.what(), "Job no encontrado");
                      }
                    }},
        FailureCase{"other_value", [] { throw 42; },
                    [](std::exception_ptr error) {
                      try {
                        std::rethrow_exception(error);
                      } catch (int raised) {
                        EXPECT_EQ(raised, 42);
                      }
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Many threads submit the same few job numbers while tasks end at once, so the
// completion hook often runs while the submitter still holds the lock.
TEST(WorkerQueueConcurrencyTest, SameJobNeverRunsTwiceAtOnce) {
  constexpr int kJobs = 3;
  std::atomic<int> in_flight[kJobs] = {};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  WorkerQueue queue(4, [&](long long job_id) {
    if (in_flight[job_id].fetch_add(1) > 0) overlapped = true;
    std::this_thread::yield();
    in_flight[job_id].fetch_sub(1);
    runs.fetch_add(1);
  });

  std::mutex handles_mutex;
  std::set<TaskHandle> handles;
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < 500; ++i) {
        TaskHandle task = queue.submit_job((s + i) % kJobs);
        std::lock_guard lock(handles_mutex);
        handles.insert(task);
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  for (const TaskHandle& task : handles) ASSERT_TRUE(task->wait_for(kWait));

  EXPECT_FALSE(overlapped);
  EXPECT_EQ(runs.load(), static_cast<int>(handles.size())) << "every handle is exactly one run";
  EXPECT_EQ(queue.tracked_job_count(), 0u);
  EXPECT_EQ(queue.worker_snapshot().at("active"), 0);
}

TEST(WorkerQueueConstructionTest, RejectsAnEmptyPoolOrNoJobFunction) {
  struct Case {
    int workers;
    JobFunction function;
  };
  for (const Case& bad : {Case{0, [](long long) {}}, Case{-1, [](long long) {}}, Case{2, nullptr}}) {
    EXPECT_THROW(WorkerQueue(bad.workers, bad.function), std::invalid_argument) << bad.workers;
  }
}

// The only test in this program that creates the process-wide queue.
TEST(ProcessWorkerQueueTest, StartUpSizesThePoolFromTheSettingsAndExitClosesIt) {
  testing::TempDir base;
  ::setenv("GLANTS_BASE_DIR", base.path().c_str(), 1);
  ::setenv("JOB_WORKER_CONCURRENCY", "3", 1);

  launch::before_web_application(config::get_settings());
  EXPECT_EQ(worker_snapshot(),
            (std::map<std::string, int>{{"max_workers", 3}, {"running", 0}, {"pending", 0}, {"active", 0}}));
  EXPECT_THROW(create_worker_queue(1, [](long long) {}), std::logic_error);

  EXPECT_TRUE(launch::at_exit(std::chrono::seconds(5)));  // the idle pool threads end
  EXPECT_THROW(launch_job_worker(1), std::runtime_error);
  EXPECT_NO_THROW(shutdown_worker_queue());
}

// The queue's stop token reaches the job function: a job waiting in a long
// pause ends at stop(), and its thread is joined.
TEST(WorkerQueueStopTest, StopRequestsTheTokenTheJobsWaitOn) {
  std::promise<void> started;
  std::atomic<bool> cut_short = false;
  WorkerQueue* queue_of_job = nullptr;
  WorkerQueue queue(1, [&](long long) {
    started.set_value();
    cut_short = !util::system_clock().wait_for(60, queue_of_job->stop_token());
  });
  queue_of_job = &queue;
  EXPECT_FALSE(queue.stop_token().stop_requested());
  TaskHandle task = queue.submit_job(1);
  started.get_future().wait();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.stop(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_TRUE(queue.stop_token().stop_requested());
  EXPECT_TRUE(cut_short);
  EXPECT_TRUE(task->done());
  queue.join();  // already joined: nothing more to wait for
}

// A job that never reaches a check: the exit hook gives up after its bound
// and the process must still end, with static destructors that neither crash
// nor wait for the pool thread.
TEST(ProcessWorkerQueueExitTest, ProcessEndsWhileAJobStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(10);  // a blocked exit ends by SIGALRM instead of hanging the suite
        auto* started = new std::promise<void>();  // never freed: the endless job refers to it
        std::future<void> job_started = started->get_future();
        create_worker_queue(1, [started](long long) {
          started->set_value();
          for (;;) ::pause();
        });
        submit_job(1);
        submit_job(2);  // waits behind the endless job
        job_started.wait();
        if (launch::at_exit(std::chrono::milliseconds(100))) std::exit(3);  // it cannot have ended
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace glants::queue
