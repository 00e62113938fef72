// CFillThreadPool: start, hand out, wait.
#include "CFillThreadPool.h"

#include <algorithm>

#include <system_error>

// Runs one task at a time on lazily started workers that sleep in run. Start and Grow publish the
// task and its thread count under m_mutex, then wake them; each worker counts itself out of
// m_busy, and the last one releases Wait. Changing the size joins the old threads first.
CFillThreadPool::~CFillThreadPool()
{
    stopAll();
}

void CFillThreadPool::stopAll()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined without the mutex: a worker must take it to see m_stopping, so holding it here would
    // deadlock.
    for (std::thread& t : m_threads)
        t.join();
    m_threads.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
}

void CFillThreadPool::Resize(int count)
{
    count = std::max(count, 0);
    if (count == m_capacity)
        return;
    stopAll();
    m_capacity = count;
}

int CFillThreadPool::startThreads(int count)
{
    count = std::min(count, m_capacity);
    while (static_cast<int>(m_threads.size()) < count) {
        const int index = static_cast<int>(m_threads.size());
        try {
            // The caller holds m_mutex, so a new thread blocks in run until the counts are set.
            m_threads.emplace_back([this, index] { run(index); });
        } catch (const std::system_error&) {
            m_capacity = index;   // no more threads to be had: work with those there are
            break;
        }
    }
    return std::min(count, static_cast<int>(m_threads.size()));
}

int CFillThreadPool::Start(std::function<void(int)> task, int count)
{
    int started = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task = std::move(task);
        m_error = nullptr;
        m_active = startThreads(std::max(count, 0));
        m_busy = m_active;
        started = m_active;
        ++m_generation;
    }
    m_wake.notify_all();
    return started;
}

void CFillThreadPool::Grow(int count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = startThreads(count);
        if (count <= m_active)
            return;
        // Growing from 2 to 5 adds 3 even if the first two have returned; m_generation stays, so
        // those do not run the task again.
        m_busy += count - m_active;
        m_active = count;
    }
    m_wake.notify_all();
}

std::exception_ptr CFillThreadPool::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_busy == 0; });
    m_task = nullptr;
    // With no active index, a thread that slept through this generation cannot wake into the
    // cleared task.
    m_active = 0;
    std::exception_ptr error = m_error;
    m_error = nullptr;
    return error;
}

int CFillThreadPool::Busy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy;
}

void CFillThreadPool::run(int index)
{
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || (m_generation != seen && index < m_active); });
        if (m_stopping)
            return;
        seen = m_generation;
        // Stays valid unlocked: Wait clears m_task only once m_busy is 0, and this thread is still
        // counted.
        const std::function<void(int)>* task = &m_task;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*task)(index);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !m_error)
            m_error = error;
        if (--m_busy == 0)
            m_idle.notify_all();
    }
}
