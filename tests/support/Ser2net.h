#pragma once
// A real ser2net serving one device (a pseudo-terminal's near end) to RFC 2217 clients on a
// loopback port: its YAML written in a test's folder, the program run in the foreground.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "LoopbackPeer.h"

namespace kavrel::test {

class Ser2net {
  public:
    Ser2net(std::string folder, std::string device)
        : folder_(std::move(folder)), device_(std::move(device)) {}
    ~Ser2net() { Stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // False when ser2net did not listen within five seconds.
    bool Start() {
        const std::string config = folder_ + "/ser2net.yaml";
        std::ofstream(config) << "%YAML 1.1\n---\n"
                              << "connection: &kavrel\n"
                              << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << int(port_) << "\n"
                              << "  connector: serialdev," << device_ << ",9600n81,local\n"
                              << "  options:\n    kickolduser: true\n    mdns: false\n";
        const std::string pidFile = folder_ + "/ser2net.pid";
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(), "-P", pidFile.c_str(),
                   nullptr);
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            const int fd = ConnectTo(port_);
            if (fd >= 0) {
                close(fd);
                // ser2net opens the device for that connection and closes it again; the
                // next client must not find it still closing.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int Port() const { return port_; }

  private:
    std::string folder_;
    std::string device_;
    ReservedPort port_;
    pid_t pid_ = -1;
};

}  // namespace kavrel::test
