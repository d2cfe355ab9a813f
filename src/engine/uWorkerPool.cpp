/*
 * Runs submitted jobs on a fixed set of threads that take them from one mutex-guarded queue in
 * first-in order, woken through a condition variable. The destructor sets the stop flag, takes the
 * pending jobs out and joins every thread.
 */
#include "engine/uWorkerPool.h"

#include <algorithm>

TWorkerPool::TWorkerPool(int Threads) {
    // At least one thread, so a Threads value of 0 or less still gives a working pool.
    const int n = std::max(1, Threads);
    FThreads.reserve(static_cast<size_t>(n));
    try {
        for (int i = 0; i < n; ++i) FThreads.emplace_back([this, i] { Run(i); });
    } catch (...) {
        {
            std::lock_guard lock(FMutex);
            FStopping = true;
        }
        FWake.notify_all();
        for (auto& t : FThreads) t.join();
        throw;
    }
}

TWorkerPool::~TWorkerPool() {
    std::deque<std::function<void(int)>> dropped;
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
        dropped.swap(FQueue);
    }
    FWake.notify_all();
    for (auto& t : FThreads) t.join();
    // dropped goes out of scope here, outside the lock: its futures learn they will get nothing.
}

void TWorkerPool::Enqueue(std::function<void(int)> Job) {
    {
        std::lock_guard lock(FMutex);
        FQueue.push_back(std::move(Job));
    }
    FWake.notify_one();
}

void TWorkerPool::Run(int Worker) {
    for (;;) {
        std::function<void(int)> job;
        {
            std::unique_lock lock(FMutex);
            FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            // Returns even with jobs left, because the destructor has already taken the queue.
            if (FStopping) return;
            job = std::move(FQueue.front());
            FQueue.pop_front();
        }
        job(Worker); // a packaged task: its exception goes to the future
    }
}
