// CFillThreadPool: the worker threads a fill engine runs its visits on.
//
// The threads are started once and then wait for tasks. A task runs on the
// first `count` threads at once, each call getting the thread's index, and
// can be given to more of them while it runs (Grow); the owner waits for all
// of them to return before it touches what the task used. Threads never
// given the task stay asleep, so a task that ends early need not wait for
// them. A task that throws ends only its own call: the first exception is
// handed to the owner by Wait. The pool is used by one owner at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CFillThreadPool
{
public:
    CFillThreadPool() = default;
    ~CFillThreadPool();
    CFillThreadPool(const CFillThreadPool&) = delete;
    CFillThreadPool& operator=(const CFillThreadPool&) = delete;

    // Makes the pool `count` threads. They are started when a task first
    // needs them (a job cancelled at once never waits for sixteen thread
    // starts); threads that the system refuses are left out.
    void Resize(int count);
    int Size() const { return m_capacity; }

    // Runs task(index) on threads 0 .. count - 1 and returns at once with
    // the number of threads that took it. The previous task must have been
    // waited for.
    int Start(std::function<void(int)> task, int count);

    // Gives the running task to threads up to count - 1 as well.
    void Grow(int count);

    // Blocks until every thread has returned from the task; the first
    // exception a call threw, or null.
    std::exception_ptr Wait();

    // Threads inside a task right now.
    int Busy() const;

private:
    void run(int index);
    void stopAll();
    int startThreads(int count);   // with m_mutex held; returns how many run

    std::vector<std::thread> m_threads;
    int m_capacity = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::function<void(int)> m_task;
    uint64_t m_generation = 0;
    int m_active = 0;   // threads 0 .. m_active - 1 have the current task
    int m_busy = 0;
    bool m_stopping = false;
    std::exception_ptr m_error;
};
