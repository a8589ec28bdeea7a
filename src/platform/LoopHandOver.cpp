#include "platform/LoopHandOver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kavrel {

struct LoopHandOver::Shared {
    enum class State { Waiting, Running, Done, Abandoned };
    struct Job {
        std::function<void()> work;
        State state = State::Waiting;
    };

    ~Shared() {
        if (fd >= 0) close(fd);
    }
    // With the mutex held: queues `job` and wakes the loop; false when it cannot be told.
    bool Queue(std::shared_ptr<Job> job) {
        if (closed || fd < 0) return false;
        jobs.push_back(std::move(job));
        const std::uint64_t one = 1;
        // A full counter (never, in practice) still leaves the descriptor readable.
        if (write(fd, &one, sizeof one) < 0 && errno != EAGAIN) {
            jobs.pop_back();
            return false;
        }
        return true;
    }

    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;
    bool closed = false;
};

LoopHandOver::LoopHandOver(Reactor& reactor)
    : reactor_(reactor), shared_(std::make_shared<Shared>()) {}

LoopHandOver::~LoopHandOver() {
    Close();
    if (key_ != 0) reactor_.Unwatch(key_);
}

bool LoopHandOver::Start(int* error) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->fd = fd;
    }
    key_ = reactor_.Watch(this, fd, EPOLLIN);
    if (key_ == 0) {
        *error = errno;
        return false;
    }
    return true;
}

bool LoopHandOver::Run(std::function<void()> work, std::chrono::milliseconds limit) {
    using State = Shared::State;
    auto job = std::make_shared<Shared::Job>();
    job->work = std::move(work);
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!shared_->Queue(job)) return false;
    const bool begun =
        shared_->changed.wait_for(lock, limit, [&] { return job->state != State::Waiting; });
    if (!begun) {
        job->state = State::Abandoned;
        return false;
    }
    // Begun work ends soon: the loop never waits inside it.
    shared_->changed.wait(lock, [&] { return job->state != State::Running; });
    return job->state == State::Done;
}

std::uint64_t LoopHandOver::OffloadWork(std::function<void()> job, std::function<void()> done) {
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->closed || shared_->fd < 0) return 0;
    }
    const std::uint64_t id = ++lastOffload_;
    // Runs on the loop's thread, while this hand-over is there to run it.
    auto back = std::make_shared<Shared::Job>();
    back->work = [this, id, done = std::move(done)] {
        if (offloads_.erase(id) != 0) done();
    };
    try {
        std::thread([shared = shared_, job = std::move(job), back = std::move(back)] {
            job();
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->Queue(back);
        }).detach();
    } catch (const std::system_error&) {
        return 0;  // no thread to spare: nothing runs
    }
    offloads_.insert(id);
    return id;
}

void LoopHandOver::Drop(std::uint64_t id) {
    offloads_.erase(id);
}

void LoopHandOver::Close() {
    offloads_.clear();
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    for (const std::shared_ptr<Shared::Job>& job : shared_->jobs) {
        if (job->state == Shared::State::Waiting) job->state = Shared::State::Abandoned;
    }
    shared_->jobs.clear();
    shared_->changed.notify_all();
}

void LoopHandOver::HandleEvents(std::uint32_t) {
    using State = Shared::State;
    std::uint64_t count = 0;
    if (read(shared_->fd, &count, sizeof count) < 0 && errno != EAGAIN) {
        return;  // told again while the descriptor stays readable
    }
    for (;;) {
        std::shared_ptr<Shared::Job> job;
        {
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->jobs.empty()) return;
            job = std::move(shared_->jobs.front());
            shared_->jobs.pop_front();
            if (job->state != State::Waiting) continue;
            job->state = State::Running;
        }
        job->work();
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        job->state = State::Done;
        shared_->changed.notify_all();
    }
}

}  // namespace kavrel
