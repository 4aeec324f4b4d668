#include "work_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logger.h"

namespace {

// A worker idle this long ends, unless it is one of the few kept for the next burst.
constexpr std::chrono::seconds kIdleEnd(5);
constexpr size_t kKeepIdle = 2;

// Runs one job; what it throws is logged and goes no further (what names the job's kind).
void run_guarded(const std::function<void()>& job, const char* what)
{
    try {
        job();
    } catch (const std::exception& e) {
        LOG_ERROR("=> %s: %s", what, e.what());
    } catch (...) {
        LOG_ERROR("=> %s: %s", what, "unknown exception");
    }
}

class Pool {
public:
    ~Pool()
    {
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lk(_lock);
            _stopping = true;
            _jobs.clear();
            for (auto& kv : _threads) all.push_back(std::move(kv.second));
            _threads.clear();
            for (auto& t : _ended) all.push_back(std::move(t));
            _ended.clear();
        }
        _cv.notify_all();
        for (auto& t : all) {
            if (t.joinable()) t.join();
        }
    }

    bool submit(std::function<void()> job)
    {
        std::vector<std::thread> ended;
        bool ok = true;
        {
            std::lock_guard<std::mutex> lk(_lock);
            if (_stopping) return false;
            ended.swap(_ended);
            _jobs.push_back(std::move(job));
            if (_jobs.size() > _idle) {
                try {
                    std::thread t(&Pool::work, this);
                    std::thread::id id = t.get_id();
                    _threads.emplace(id, std::move(t));
                } catch (const std::system_error& e) {
                    if (_threads.empty()) {
                        // Nobody will ever take it: the caller decides what to do instead.
                        _jobs.pop_back();
                        ok = false;
                    }
                    LOG_WARN("=> worker thread not started: %s", e.what());
                }
            }
        }
        if (ok) _cv.notify_one();
        for (auto& t : ended) t.join();
        return ok;
    }

    size_t threads()
    {
        std::lock_guard<std::mutex> lk(_lock);
        return _threads.size();
    }

private:
    void work()
    {
        pthread_setname_np(pthread_self(), "zz-worker");
        std::unique_lock<std::mutex> lk(_lock);
        for (;;) {
            if (_jobs.empty()) {
                ++_idle;
                bool woken = _cv.wait_for(lk, kIdleEnd, [this] { return _stopping || !_jobs.empty(); });
                --_idle;
                if (_stopping) return;
                if (!woken && _threads.size() > kKeepIdle) {
                    // Handed to the next submit (or the destructor) to join.
                    auto it = _threads.find(std::this_thread::get_id());
                    if (it != _threads.end()) {
                        _ended.push_back(std::move(it->second));
                        _threads.erase(it);
                    }
                    return;
                }
                continue;
            }
            std::function<void()> job = std::move(_jobs.front());
            _jobs.pop_front();
            lk.unlock();
            run_guarded(job, "worker job");
            job = nullptr;   // what the job holds is released outside the lock
            lk.lock();
        }
    }

    std::mutex _lock;                                          // guards every field below
    std::condition_variable _cv;                               // idle workers wait on it for jobs
    std::deque<std::function<void()>> _jobs;                   // guarded by _lock
    std::unordered_map<std::thread::id, std::thread> _threads; // guarded by _lock: live workers
    std::vector<std::thread> _ended;                           // guarded by _lock: workers that ended, to join
    size_t _idle = 0;                                          // guarded by _lock: workers waiting for a job
    bool _stopping = false;                                    // guarded by _lock
};

Pool& pool()
{
    // Ends (and joins its workers) when the process ends or the plugin is unloaded.
    static Pool p;
    return p;
}

}  // namespace

namespace work_pool {

bool submit(std::function<void()> job)
{
    return pool().submit(std::move(job));
}

size_t threads()
{
    return pool().threads();
}

}  // namespace work_pool

void SerialQueue::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lk(_lock);
        _jobs.push_back(std::move(job));
        if (_running) return;
        _running = true;
    }
    // The queue lives while a drain holds it, even if its owner lets go meanwhile.
    std::shared_ptr<SerialQueue> self = shared_from_this();
    if (!work_pool::submit([self] { self->drain(); })) drain();
}

void SerialQueue::drain()
{
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lk(_lock);
            if (_jobs.empty()) {
                _running = false;
                _idle_cv.notify_all();
                return;
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        // Caught here, not by the worker: one job that throws must not leave the queue
        // marked running with its later jobs never run.
        run_guarded(job, "queued job");
    }
}

void SerialQueue::wait_idle()
{
    std::unique_lock<std::mutex> lk(_lock);
    _idle_cv.wait(lk, [this] { return !_running && _jobs.empty(); });
}
