#pragma once

#include <functional>
#include <memory>

namespace corvale::shell {

// Worker threads that grow while every worker is busy, so a task that waits for a long time (a
// browser sign-in) never holds up the next one. Workers outlive the pool object when a task is
// still running at its destruction; they then end after their task.
class TaskPool {
  public:
    TaskPool();
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues the task for a worker; never throws for a full pool; any thread.
    void spawn(std::function<void()> task);

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

}  // namespace corvale::shell
