// CTaskPool: the numbered tasks of one batch at a time, on the threads of a
// CFillThreadPool.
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

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "CFillThreadPool.h"

class CTaskPool
{
public:
    // threads counts the calling thread: 1 runs everything on it.
    explicit CTaskPool(int threads);
    CTaskPool(const CTaskPool&) = delete;
    CTaskPool& operator=(const CTaskPool&) = delete;

    int Threads() const { return m_workers.Size() + 1; }

    // Returns false when `stop` ended the batch early.
    bool Run(int32_t count, const std::function<void(int32_t)>& task, const std::function<bool()>& stop = {});

private:
    void drain(int32_t count, const std::function<void(int32_t)>& task, const std::function<bool()>* stop);

    CFillThreadPool m_workers;
    std::atomic<int32_t> m_next{0};
    std::atomic<bool> m_stopped{false};
    std::mutex m_errorMutex;
    std::exception_ptr m_error;
};
