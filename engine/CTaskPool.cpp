// CTaskPool: one batch at a time, tasks handed out in order under a mutex
// (the tasks of the fill are large enough that the lock costs nothing).
#include "CTaskPool.h"

CTaskPool::CTaskPool(int threads)
{
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this] { work(); });
}

CTaskPool::~CTaskPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers)
        t.join();
}

bool CTaskPool::Run(int32_t count, const std::function<void(int32_t)>& task, const std::function<bool()>& stop)
{
    if (count <= 0)
        return true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task = &task;
        m_count = count;
        m_next = 0;
        m_error = nullptr;
        m_stopped = false;
        ++m_batch;
    }
    m_wake.notify_all();
    drain(stop ? &stop : nullptr);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_next >= m_count && m_running == 0; });
    m_task = nullptr;
    if (m_error) {
        std::exception_ptr error = m_error;
        m_error = nullptr;
        std::rethrow_exception(error);
    }
    return !m_stopped;
}

// Takes tasks of the current batch until none are left; the calling
// thread passes stop and asks it after each of its tasks.
void CTaskPool::drain(const std::function<bool()>* stop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_next < m_count) {
        const int32_t index = m_next++;
        const std::function<void(int32_t)>* task = m_task;
        ++m_running;
        lock.unlock();
        try {
            (*task)(index);
        } catch (...) {
            lock.lock();
            if (!m_error)
                m_error = std::current_exception();
            m_next = m_count;   // the rest of the batch is not worth running
            lock.unlock();
        }
        const bool stopping = stop != nullptr && (*stop)();
        lock.lock();
        --m_running;
        if (stopping) {
            m_stopped = true;
            m_next = m_count;
        }
    }
    if (m_running == 0)
        m_done.notify_all();
}

void CTaskPool::work()
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || (m_batch != seen && m_next < m_count); });
            if (m_stop)
                return;
            seen = m_batch;
        }
        drain(nullptr);
    }
}
