// CFillThreadPool: start, hand out, wait.
#include "CFillThreadPool.h"

#include <algorithm>

#include <system_error>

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
    for (std::thread& t : m_threads)
        t.join();
    m_threads.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
}

int CFillThreadPool::Resize(int count)
{
    if (count < 0)
        count = 0;
    if (count == Size())
        return count;
    stopAll();
    m_threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            m_threads.emplace_back([this, i] { run(i); });
        } catch (const std::system_error&) {
            break;   // no more threads to be had: work with those there are
        }
    }
    return Size();
}

void CFillThreadPool::Start(std::function<void(int)> task, int count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task = std::move(task);
        m_error = nullptr;
        m_active = std::min(std::max(count, 0), Size());
        m_busy = m_active;
        ++m_generation;
    }
    m_wake.notify_all();
}

void CFillThreadPool::Grow(int count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = std::min(count, Size());
        if (count <= m_active)
            return;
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
