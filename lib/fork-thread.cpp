/*
 * Hands each fork to one detached thread through a queue. The caller queues a Request that lives
 * on its stack and waits on the shared condition variable until the thread has forked and filled
 * in pid and done. A process that was itself forked gets a new Forker, told apart by the owner
 * pid.
 */
#include "fork-thread.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Request {
    void (*child)(void*);
    void* arg;
    pid_t pid = 0;
    bool done = false;
};

class Forker {
public:
    Forker() {
        std::thread([this] { Run(); }).detach();
    }

    // Waiters share one condition variable, so each one rechecks only its own done flag.
    pid_t Fork(Request& request) {
        std::unique_lock<std::mutex> lock(mutex);
        queue.push_back(&request);
        changed.notify_all();
        changed.wait(lock, [&] { return request.done; });
        return request.pid;
    }

    // A process forked without exec has none of its parent's threads.
    const pid_t owner = getpid();

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty(); });
            Request* request = queue.front();
            queue.pop_front();
            // The lock is dropped around fork so that callers can keep queuing and the child does
            // not start with the mutex held.
            lock.unlock();
            pid_t pid = fork();
            if (pid == 0) request->child(request->arg);
            // A failed fork comes back as minus errno, for example -EAGAIN.
            if (pid < 0) pid = -errno;
            lock.lock();
            request->pid = pid;
            request->done = true;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Request*> queue;
};

}  // namespace

pid_t ForkThread::Fork(void (*child)(void*), void* arg) {
    // Made once per process and never ended: its thread runs until the process does.
    static std::mutex making;
    static Forker* forker = nullptr;
    Forker* current;
    {
        std::lock_guard<std::mutex> lock(making);
        // In a forked process the stored Forker has no thread, so a new one is made there.
        if (forker == nullptr || forker->owner != getpid()) forker = new Forker();
        current = forker;
    }
    Request request{child, arg};
    return current->Fork(request);
}
