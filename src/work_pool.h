// Worker threads shared by every channel for the work that may wait: grammar fetches, the
// connect and close of a cloud session, joining a recognition, result scripts. Whatever one
// channel waits for then holds one worker, never the engine task or another channel.
//
// The pool grows while every worker is busy and shrinks again when workers stay idle, so its
// size follows how much work waits at once, not how many calls there are.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace work_pool {

// Runs job on a worker. A worker is started when none is idle; when that fails the job waits
// for a busy one. False only when the pool has no worker at all and none can be started.
bool submit(std::function<void()> job);
// Workers alive now (busy or idle).
size_t threads();

}  // namespace work_pool

// Jobs posted to one queue run one at a time, in the order posted, on the pool's workers: the
// requests of one channel keep their order while channels never wait for each other.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues job. When no worker can take the queue, the job (and any queued before it) runs
    // on the caller's thread instead of being lost.
    void post(std::function<void()> job);
    // Waits until every job posted so far has run (none is queued or running).
    void wait_idle();

private:
    void drain();

    std::mutex _lock;                              // guards _jobs and _running
    std::condition_variable _idle_cv;              // with _lock: _running went false
    std::deque<std::function<void()>> _jobs;       // guarded by _lock
    bool _running = false;                         // guarded by _lock: a drain is queued or running
};
