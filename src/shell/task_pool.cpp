/*
 * Runs queued tasks on detached threads that share one State under its mutex. spawn queues a task,
 * then wakes a waiting worker or starts another; the destructor raises the stop flag and joins
 * nothing.
 */
#include "shell/task_pool.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace corvale::shell {

struct TaskPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

void work(const std::shared_ptr<TaskPool::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        --state->idle;
        // An empty queue here means stopping; tasks still queued at the stop are run first.
        if (state->tasks.empty()) {
            return;
        }
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        // A task reports its own failures through its answer; one that escapes must not take the
        // program down with it.
        try {
            task();
        } catch (...) {
        }
        lock.lock();
    }
}

}  // namespace

TaskPool::TaskPool() : m_state(std::make_shared<State>()) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
    bool start_worker = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back(std::move(task));
        // A notified worker counts as idle until it retakes the lock, so idle is compared with the
        // whole queue: one idle and two queued starts a thread.
        start_worker = m_state->idle < m_state->tasks.size();
    }
    if (start_worker) {
        // The thread's own copy of m_state keeps the mutex and queue alive after the pool is gone.
        std::thread(work, m_state).detach();
    } else {
        m_state->wake.notify_one();
    }
}

}  // namespace corvale::shell
