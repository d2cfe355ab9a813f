#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// A few worker threads that run jobs in the order they were handed in. Each job gets the index
// of the worker running it (0 .. Threads()-1), so callers can give every worker state of its own
// (a Drive client with its own connection) that no other thread touches. Results and errors
// come back through the returned future; nothing else is shared with the caller.
//
// The destructor lets the running jobs finish and drops the queued ones (their futures then
// report a broken promise), so a caller that stops early does not wait for work it gave up.
class TWorkerPool {
public:
    explicit TWorkerPool(int Threads);
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    int Threads() const { return static_cast<int>(FThreads.size()); }

    template <typename F>
    auto Submit(F&& Job) -> std::future<std::invoke_result_t<std::decay_t<F>&, int>> {
        using R = std::invoke_result_t<std::decay_t<F>&, int>;
        auto task = std::make_shared<std::packaged_task<R(int)>>(std::forward<F>(Job));
        std::future<R> result = task->get_future();
        Enqueue([task](int worker) { (*task)(worker); });
        return result;
    }

private:
    void Enqueue(std::function<void(int)> Job);
    void Run(int Worker);

    std::mutex FMutex;
    std::condition_variable FWake;
    std::deque<std::function<void(int)>> FQueue;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};
