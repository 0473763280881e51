#ifndef VARNHOLDE_TESTS_SUPPORT_RUNTHREADS_H
#define VARNHOLDE_TESTS_SUPPORT_RUNTHREADS_H

#include <functional>
#include <thread>
#include <vector>

namespace Varnholde
{
    // Runs body (i) on count threads at once, i from 0 to count - 1, and
    // returns when all have finished.
    inline void RunThreads (int count, const std::function<void(int)>& body)
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back (body, i);
        for (std::thread& thread : threads)
            thread.join();
    }
}

#endif
