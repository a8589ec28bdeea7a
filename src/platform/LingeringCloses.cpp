#include "platform/LingeringCloses.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Reactor.h"

namespace kavrel {

LingeringCloses::~LingeringCloses() {
    reactor_.Forget(this);
    for (auto& [key, lingering] : lingering_) {
        reactor_.Unwatch(key);
        close(lingering->fd);
    }
}

void LingeringCloses::Take(int fd) {
    if (fd < 0) {
        return;
    }
    // Most peers have ended already: then the descriptor is closed without a watch or timer.
    if (DrainedToEnd(fd)) {
        close(fd);
        return;
    }
    auto lingering = std::make_unique<Lingering>();
    lingering->owner = this;
    lingering->fd = fd;
    lingering->key = reactor_.Watch(lingering.get(), fd, EPOLLIN | EPOLLRDHUP);
    if (lingering->key == 0) {
        close(fd);
        return;
    }
    const std::uint64_t key = lingering->key;
    lingering->timer = reactor_.StartTimer(kLimit, this, [this, key] { End(key); });
    lingering_[key] = std::move(lingering);
}

// Reads and drops what the peer has sent; true once its end of stream (or the connection's
// end) is reached, false while more may come.
bool LingeringCloses::DrainedToEnd(int fd) {
    char scratch[16384];
    for (;;) {
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void LingeringCloses::Lingering::HandleEvents(std::uint32_t /*events*/) {
    if (DrainedToEnd(fd)) {
        owner->End(key);  // destroys this object: nothing may follow
    }
}

void LingeringCloses::End(std::uint64_t key) {
    auto it = lingering_.find(key);
    if (it == lingering_.end()) {
        return;
    }
    Lingering& lingering = *it->second;
    reactor_.Unwatch(lingering.key);
    reactor_.StopTimer(lingering.timer);
    close(lingering.fd);
    lingering_.erase(it);
}

}  // namespace kavrel
