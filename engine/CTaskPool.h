// CTaskPool: worker threads that run the numbered tasks of one batch.
//
// Run(count, task) calls task(i) once for every i in 0 .. count - 1, on the
// workers and the calling thread, and returns when all have ended. Which
// thread runs which task is left to chance, so a caller whose result must
// not depend on the number of threads gives each task its own part of the
// output and its own random stream, derived from the task's number. A
// task's exception is passed on to the caller of Run once the batch ends.
// Between the tasks it runs itself, the calling thread asks `stop`; once it
// says yes, no further task of the batch starts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CTaskPool
{
public:
    // threads counts the calling thread: 1 runs everything on it.
    explicit CTaskPool(int threads);
    ~CTaskPool();
    CTaskPool(const CTaskPool&) = delete;
    CTaskPool& operator=(const CTaskPool&) = delete;

    int Threads() const { return static_cast<int>(m_workers.size()) + 1; }

    // Returns false when `stop` ended the batch early.
    bool Run(int32_t count, const std::function<void(int32_t)>& task, const std::function<bool()>& stop = {});

private:
    void work();
    void drain(const std::function<bool()>* stop);

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const std::function<void(int32_t)>* m_task = nullptr;
    int32_t m_count = 0;
    int32_t m_next = 0;
    int32_t m_running = 0;
    bool m_stopped = false;
    uint64_t m_batch = 0;
    bool m_stop = false;
    std::exception_ptr m_error;
};
