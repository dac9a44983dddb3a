// A TCP proxy of a test's own on 127.0.0.1, between stations and their line database,
// whose wire can go silent: cut() stops forwarding without closing anything (as when a
// switch or the server's host dies: nothing answers, nothing is refused), and connections
// made while it is cut are taken and never answered. mend() forwards new connections
// again; the silent ones stay silent until their peer gives up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace pgtest {

class WireProxy {
public:
    explicit WireProxy(int target_port) : target_(target_port)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 64) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~WireProxy()
    {
        stop_ = true;
        thread_.join();
        for (const Pair& p : pairs_) {
            ::close(p.client);
            if (p.server >= 0)
                ::close(p.server);
        }
        ::close(listen_);
    }
    WireProxy(const WireProxy&) = delete;
    WireProxy& operator=(const WireProxy&) = delete;

    int port() const { return port_; }
    // Both return once the proxy's thread has taken them: a connection made after cut()
    // returns is silent, one made after mend() returns is forwarded.
    void cut() { apply(&cut_); }
    void mend() { apply(&mend_); }
    // From now on each connection goes silent as soon as the server said it is ready for
    // the first query (logged in): the client's first statements get no answer.
    void mute_after_login() { mute_after_login_ = true; }
    // Connections taken so far.
    int accepted() const { return accepted_; }

private:
    void apply(std::atomic<bool>* flag)
    {
        const int before = applied_;
        *flag = true;
        while (applied_ == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    struct Pair {
        int client;
        int server;   // -1: taken while cut, never connected on
        bool silent;  // no longer forwarded
    };

    void loop()
    {
        while (!stop_) {
            if (cut_) {
                for (Pair& p : pairs_)
                    p.silent = true;
                cut_ = false;
                cutting_ = true;
                ++applied_;
            }
            if (mend_) {
                mend_ = false;
                cutting_ = false;
                ++applied_;
            }
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            std::vector<size_t> owner{0};
            for (size_t i = 0; i < pairs_.size(); ++i) {
                if (pairs_[i].silent)
                    continue;
                fds.push_back({pairs_[i].client, POLLIN, 0});
                owner.push_back(i);
                fds.push_back({pairs_[i].server, POLLIN, 0});
                owner.push_back(i);
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                take();
            for (size_t f = 1; f < fds.size(); ++f) {
                if (!(fds[f].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Pair& p = pairs_[owner[f]];
                if (p.silent)
                    continue;
                const int from = fds[f].fd;
                const int to = from == p.client ? p.server : p.client;
                char buffer[16384];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) {
                    // One side closed: so does the other, and the pair is done.
                    ::shutdown(to, SHUT_RDWR);
                    ::shutdown(from, SHUT_RDWR);
                    p.silent = true;
                    continue;
                }
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    sent += w;
                }
                // ReadyForQuery ('Z', length 5): the login is over.
                static const char ready[] = {'Z', 0, 0, 0, 5};
                if (mute_after_login_ && from == p.server &&
                    std::search(buffer, buffer + n, ready, ready + sizeof ready) != buffer + n)
                    p.silent = true;
            }
        }
    }

    void take()
    {
        const int client = ::accept(listen_, nullptr, nullptr);
        if (client < 0)
            return;
        ++accepted_;
        if (cutting_) {
            pairs_.push_back({client, -1, true});
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        pairs_.push_back({client, server, false});
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> mend_{false};
    std::atomic<bool> mute_after_login_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> applied_{0};  // cuts and mends the proxy's thread has taken
    bool cutting_ = false;         // the proxy's thread only
    std::vector<Pair> pairs_;
    std::thread thread_;
};

}  // namespace pgtest
