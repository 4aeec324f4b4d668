// Strings, pairs and the consumer task: one thread per task that hands queued messages to
// the task's process_msg, one at a time, in the order they were signalled.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <apr_strings.h>

#include "host_internal.h"

extern "C" {

void apt_string_assign(apt_str_t* str, const char* src, apr_pool_t* pool)
{
    if (!str) return;
    str->buf = nullptr;
    str->length = 0;
    if (src && pool) {
        str->length = strlen(src);
        str->buf = apr_pstrmemdup(pool, src, str->length);
    }
}

void apt_string_assign_n(apt_str_t* str, const char* src, apr_size_t length, apr_pool_t* pool)
{
    if (!str) return;
    str->buf = nullptr;
    str->length = 0;
    if (src && pool) {
        str->length = length;
        str->buf = apr_pstrmemdup(pool, src, length);
    }
}

int apt_pair_array_size_get(const apt_pair_arr_t* arr)
{
    return arr ? arr->nelts : 0;
}

const apt_pair_t* apt_pair_array_get(const apt_pair_arr_t* arr, int id)
{
    if (!arr || id < 0 || id >= arr->nelts) return nullptr;
    return &APR_ARRAY_IDX(arr, id, apt_pair_t);
}

}  // extern "C"

struct apt_task_msg_pool_t {
    apr_size_t msg_size;
};

struct apt_task_t {
    apt_task_vtable_t vtable{};             // set up before start; read by the task thread
    std::string name;                       // guarded by lock
    apt_consumer_task_t* consumer = nullptr;
    apt_task_msg_pool_t* msg_pool = nullptr;
    apr_pool_t* pool = nullptr;

    mutable std::mutex lock;
    std::condition_variable cv;
    std::deque<apt_task_msg_t*> queue;      // guarded by lock
    bool running = false;                   // guarded by lock: accepting messages
    bool stopping = false;                  // guarded by lock: the thread should end once the queue is empty
    std::thread thread;                     // started and joined by the owner's calls (start/terminate/destroy)
    std::thread::id thread_id;              // guarded by lock
};

struct apt_consumer_task_t {
    apt_task_t base;
    void* obj = nullptr;
};

namespace {

// The data area starts right after the fixed part; the offset of data in apt_task_msg_t is a
// multiple of the pointer size, and malloc gives maximal alignment, so payloads holding
// pointers are aligned.
apr_size_t msg_alloc_size(apr_size_t payload)
{
    apr_size_t fixed = offsetof(apt_task_msg_t, data);
    apr_size_t size = fixed + (payload > 0 ? payload : 1);
    return size < sizeof(apt_task_msg_t) ? sizeof(apt_task_msg_t) : size;
}

void msg_release(apt_task_msg_t* msg)
{
    free(msg);
}

void task_loop(apt_task_t* task)
{
    if (task->vtable.start) task->vtable.start(task);
    for (;;) {
        apt_task_msg_t* msg = nullptr;
        {
            std::unique_lock<std::mutex> g(task->lock);
            task->cv.wait(g, [task] { return !task->queue.empty() || task->stopping; });
            if (task->queue.empty()) break;   // stopping and drained
            msg = task->queue.front();
            task->queue.pop_front();
        }
        if (task->vtable.process_msg) task->vtable.process_msg(task, msg);
        msg_release(msg);
    }
}

// Stops the thread after the messages already queued; joins it unless called from it.
void task_stop(apt_task_t* task, bool wait)
{
    bool own_thread;
    {
        std::lock_guard<std::mutex> g(task->lock);
        task->running = false;
        task->stopping = true;
        own_thread = task->thread_id == std::this_thread::get_id();
    }
    task->cv.notify_all();
    if (wait && !own_thread && task->thread.joinable()) task->thread.join();
}

apr_status_t task_pool_cleanup(void* data)
{
    apt_task_destroy(static_cast<apt_task_t*>(data));
    return APR_SUCCESS;
}

}  // namespace

extern "C" {

apt_task_msg_pool_t* apt_task_msg_pool_create_dynamic(apr_size_t msg_size, apr_pool_t* pool)
{
    if (!pool) return nullptr;
    auto* mp = static_cast<apt_task_msg_pool_t*>(apr_pcalloc(pool, sizeof(apt_task_msg_pool_t)));
    mp->msg_size = msg_size;
    return mp;
}

apt_consumer_task_t* apt_consumer_task_create(void* obj, apt_task_msg_pool_t* msg_pool, apr_pool_t* pool)
{
    if (!msg_pool || !pool) return nullptr;
    auto* ct = new apt_consumer_task_t;
    ct->obj = obj;
    ct->base.consumer = ct;
    ct->base.msg_pool = msg_pool;
    ct->base.pool = pool;
    ct->base.name = "Consumer Task";
    // A plugin that never destroys its task still gets it released with its pool.
    apr_pool_cleanup_register(pool, &ct->base, task_pool_cleanup, apr_pool_cleanup_null);
    return ct;
}

apt_task_t* apt_consumer_task_base_get(const apt_consumer_task_t* task)
{
    return task ? const_cast<apt_task_t*>(&task->base) : nullptr;
}

void* apt_consumer_task_object_get(const apt_consumer_task_t* task)
{
    return task ? task->obj : nullptr;
}

void apt_task_name_set(apt_task_t* task, const char* name)
{
    if (!task) return;
    std::lock_guard<std::mutex> g(task->lock);
    task->name = name ? name : "";
}

const char* apt_task_name_get(const apt_task_t* task)
{
    if (!task) return nullptr;
    std::lock_guard<std::mutex> g(task->lock);
    return task->name.c_str();   // stable until the next apt_task_name_set
}

apt_task_vtable_t* apt_task_vtable_get(apt_task_t* task)
{
    return task ? &task->vtable : nullptr;
}

apt_bool_t apt_task_start(apt_task_t* task)
{
    if (!task) return FALSE;
    std::lock_guard<std::mutex> g(task->lock);
    if (task->running || task->thread.joinable()) return FALSE;
    task->running = true;
    task->stopping = false;
    task->thread = std::thread(task_loop, task);
    task->thread_id = task->thread.get_id();
    return TRUE;
}

apt_bool_t apt_task_terminate(apt_task_t* task, apt_bool_t wait)
{
    if (!task) return FALSE;
    {
        std::lock_guard<std::mutex> g(task->lock);
        if (!task->thread.joinable()) return FALSE;
    }
    if (task->vtable.terminate) task->vtable.terminate(task);
    task_stop(task, wait != FALSE);
    return TRUE;
}

apt_bool_t apt_task_destroy(apt_task_t* task)
{
    if (!task) return FALSE;
    bool own_thread;
    {
        std::lock_guard<std::mutex> g(task->lock);
        own_thread = task->thread_id == std::this_thread::get_id();
    }
    task_stop(task, true);
    apr_pool_cleanup_kill(task->pool, task, task_pool_cleanup);
    // Destroyed from its own process_msg: the thread still runs on the record, which is
    // therefore left alone (it ends once the queue is drained).
    if (own_thread) return TRUE;
    if (task->vtable.destroy) task->vtable.destroy(task);
    for (auto* msg : task->queue) msg_release(msg);
    task->queue.clear();
    delete task->consumer;
    return TRUE;
}

apt_task_msg_t* apt_task_msg_get(apt_task_t* task)
{
    if (!task || !task->msg_pool) return nullptr;
    apr_size_t size = msg_alloc_size(task->msg_pool->msg_size);
    auto* msg = static_cast<apt_task_msg_t*>(calloc(1, size));
    if (!msg) return nullptr;
    msg->msg_pool = task->msg_pool;
    msg->type = TASK_MSG_USER;
    return msg;
}

apt_bool_t apt_task_msg_signal(apt_task_t* task, apt_task_msg_t* msg)
{
    if (!task || !msg) return FALSE;
    {
        std::lock_guard<std::mutex> g(task->lock);
        if (task->running) {
            task->queue.push_back(msg);
            task->cv.notify_one();
            return TRUE;
        }
    }
    msg_release(msg);
    return FALSE;
}

}  // extern "C"
