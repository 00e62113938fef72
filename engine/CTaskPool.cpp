// CTaskPool: tasks handed out in order from one counter (the tasks of the
// fill are large enough that taking one costs nothing).
#include "CTaskPool.h"

#include <algorithm>

CTaskPool::CTaskPool(int threads)
{
    m_workers.Resize(threads - 1);
}

bool CTaskPool::Run(int32_t count, const std::function<void(int32_t)>& task, const std::function<bool()>& stop)
{
    if (count <= 0)
        return true;
    m_next.store(0);
    m_stopped.store(false);
    m_error = nullptr;
    const int helpers = std::min(m_workers.Size(), count - 1);
    if (helpers > 0)
        m_workers.Start([this, count, &task](int) { drain(count, task, nullptr); }, helpers);
    drain(count, task, stop ? &stop : nullptr);
    if (helpers > 0)
        m_workers.Wait();
    if (m_error) {
        std::exception_ptr error = m_error;
        m_error = nullptr;
        std::rethrow_exception(error);
    }
    return !m_stopped.load();
}

// Takes tasks of the batch until none are left; the calling thread passes
// stop and asks it after each of its tasks.
void CTaskPool::drain(int32_t count, const std::function<void(int32_t)>& task, const std::function<bool()>* stop)
{
    for (;;) {
        const int32_t index = m_next.fetch_add(1);
        if (index >= count)
            return;
        try {
            task(index);
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(m_errorMutex);
                if (!m_error)
                    m_error = std::current_exception();
            }
            m_next.store(count);   // the rest of the batch is not worth running
        }
        if (stop != nullptr && (*stop)()) {
            m_stopped.store(true);
            m_next.store(count);
        }
    }
}
