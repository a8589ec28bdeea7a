#pragma once
// Scraping /metrics the way Prometheus does, over a plain loopback socket.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "LoopbackPeer.h"

namespace kavrel::test {

// Sends `request` to 127.0.0.1:port and reads the answer until the peer closes or `ms`
// pass; every step bounded; the whole answer, headers included.
inline std::string Exchange(int port, const std::string& request, int ms = 5000) {
    const int fd = ConnectTo(port);
    if (fd < 0) return "";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// GET /metrics from 127.0.0.1:port, as Prometheus asks for it.
inline std::string Scrape(int port) {
    return Exchange(port, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The answer without its headers.
inline std::string Body(const std::string& answer) {
    const std::size_t start = answer.find("\r\n\r\n");
    return start == std::string::npos ? "" : answer.substr(start + 4);
}

}  // namespace kavrel::test
