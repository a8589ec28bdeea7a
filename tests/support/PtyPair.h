#pragma once
// Two pseudo-terminals joined by socat, each reached through a link in a test's folder: a
// program under test opens one as its serial device, the test talks through the other
// (the far end, its descriptor non-blocking and raw). Stopping socat closes both, which is
// a device unplugged; starting it again makes new terminals behind the same links.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace kavrel::test {

class PtyPair {
  public:
    PtyPair(std::string near, std::string far) : near_(std::move(near)), far_(std::move(far)) {}
    ~PtyPair() { Stop(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // False when socat did not make both links within five seconds.
    bool Start() {
        Stop();
        const std::string a = "pty,raw,echo=0,link=" + near_;
        const std::string b = "pty,raw,echo=0,link=" + far_;
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            execlp("socat", "socat", "-d", "-d", a.c_str(), b.c_str(), nullptr);
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(near_) && std::filesystem::exists(far_)) {
                far_fd_ = open(far_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (far_fd_ >= 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Closes both terminals (and socat removes the links).
    void Stop() {
        if (far_fd_ >= 0) close(far_fd_);
        far_fd_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::string& Near() const { return near_; }
    int Far() const { return far_fd_; }
    // Writes all of `bytes` to the far end within five seconds.
    bool WriteFar(const std::string& bytes) const {
        std::size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
            const ssize_t n = write(far_fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return done == bytes.size();
    }
    // Whatever the far end has received now.
    std::string ReadFar() const {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(far_fd_, buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    std::string near_;
    std::string far_;
    pid_t pid_ = -1;
    int far_fd_ = -1;
};

// `stty -a` run on an open descriptor (as its standard input, so that no second open meets
// the device's exclusive hold): its output, or empty.
inline std::string SttyOf(int fd) {
    int out[2];
    if (pipe(out) < 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        dup2(out[1], 1);
        execlp("stty", "stty", "-a", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

}  // namespace kavrel::test
