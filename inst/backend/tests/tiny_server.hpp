// A small HTTP/1.0 server on 127.0.0.1 for the backend's download tests.
#pragma once

#include "test_system.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>

// A small HTTP/1.0 server on 127.0.0.1 for the download tests.
class TinyServer {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once: its connection waits in the backlog until the thread accepts it.
    explicit TinyServer(std::string body) : body_(std::move(body)) {
        testsys::start_sockets();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname() below reads back which one, for
        // url().
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because loop() uses the listening socket from its first step.
        thread_ = std::thread([this] { loop(); });
    }
    // Joins before closing the socket, so the loop never polls a closed descriptor. An idle loop
    // notices the flag within one 50 ms poll; a request in progress is finished first.
    ~TinyServer() {
        stop_ = true;
        thread_.join();
        testsys::close_socket(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Looks up the full request target, query included: "/model.gguf?a=1" and "/model.gguf" have
    // separate counts. A target not requested gives 0.
    int hits(const std::string& path) const {
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    void loop() {
        // Bounded: stops when asked, and never serves more than 200 requests.
        for (int served = 0; !stop_ && served < 200;) {
            // The timeout bounds how long a stop goes unnoticed; a poll without a connection does
            // not count towards the 200.
            if (testsys::poll_socket(fd_, 50) <= 0) continue;
            const testsys::socket_t c = ::accept(fd_, nullptr, nullptr);
            if (c == static_cast<testsys::socket_t>(-1)) continue;
            ++served;
            handle(c);
            testsys::close_socket(c);
        }
    }
    // send() may take only part of the data, so this repeats from the offset reached. An error
    // ends it silently, leaving the reply short.
    void send_all(testsys::socket_t c, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            const auto n = ::send(c, s.data() + off, static_cast<int>(s.size() - off), testsys::kSendFlags);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Answers one request, chosen by path alone; the method is parsed but not used. A client that
    // hangs up before the blank line gets no reply and no hit.
    void handle(testsys::socket_t c) {
        std::string req;
        char buf[2048];
        // The blank line can be split between two reads, so the search covers everything received
        // so far.
        while (req.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        std::istringstream first(req.substr(0, req.find("\r\n")));
        std::string method, target;
        first >> method >> target;
        hits_[target]++;
        const std::string path = target.substr(0, target.find('?'));
        const std::string suffix = "model.gguf";
        // Matches any folder: "/a/model.gguf" has 13 characters, so the last 10 are compared from
        // offset 3. The size check comes first because the unsigned subtraction would wrap on a
        // shorter path.
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_);
        } else if (path == "/redirect") {
            // A client that follows this makes a second request, counted under "/model.gguf".
            send_all(c, "HTTP/1.0 302 Found\r\nLocation: /model.gguf\r\nContent-Length: 0\r\n\r\n");
        } else if (path == "/truncated") {
            // Announces the whole body, sends half, then hangs up.
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                            body_.substr(0, body_.size() / 2));
        } else if (path == "/extra") {
            // Announces the body and sends more.
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                            body_ + "and more");
        } else if (path == "/half") {
            // Half the body, as announced: a GGUF file cut short.
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size() / 2) +
                            "\r\n\r\n" + body_.substr(0, body_.size() / 2));
        } else if (path == "/page") {
            const std::string page = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
            send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\n\r\n" + page);
        } else {
            send_all(c, "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        }
    }
    std::string body_;
    testsys::socket_t fd_;
    int port_ = 0;
    // Atomic because the destructor sets it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::map<std::string, int> hits_;
};
