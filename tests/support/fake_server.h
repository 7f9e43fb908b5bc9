#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct request {
    std::string method;
    std::string target;
    std::string head;  // request line and header lines exactly as received
    header_list headers;
    std::string body;
    // 1 for the first request with this path since the server started or
    // since clear_requests(), 2 for the next, and so on.
    uint64_t ordinal = 0;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const;
    // Value of a "name=value" pair of the query or of a form body.
    std::string param(const std::string& name) const;
    std::string form_field(const std::string& name) const;
    std::string header(const std::string& name) const;
};

// The answering side of one connection; handlers write raw bytes or whole
// answers and may misbehave on purpose.
class reply_channel {
public:
    // Every byte handed to the system is added to `sent` when given.
    reply_channel(int fd, const std::atomic<bool>& stopping, std::atomic<uint64_t>* sent = nullptr)
        : fd_(fd), stopping_(stopping), sent_(sent) {}
    bool send(std::string_view bytes);
    void answer(int status, const std::string& reason, const header_list& headers, std::string_view body);
    // Keeps the connection open and silent until the client leaves, the
    // server stops or `longest` has passed.
    void stall(std::chrono::milliseconds longest);
    bool stopping() const { return stopping_.load(); }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
    std::atomic<uint64_t>* sent_;
};

using handler = std::function<void(const request&, reply_channel&)>;

// An HTTP server on 127.0.0.1 on its own thread; one request per connection.
class server {
public:
    explicit server(uint16_t port = 0);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& target) const { return "http://" + address() + target; }

    // Routes by path (the target before "?"); a key ending in "*" matches every
    // path that starts with the rest. Unknown paths answer 404.
    void on(const std::string& path, handler h);
    std::vector<request> requests() const;
    // Also starts the ordinals and the byte counts again.
    void clear_requests();
    // Head and body of every answer to requests with this path, as far as
    // they were handed to the system.
    uint64_t bytes_sent(const std::string& path) const;

private:
    void accept_loop();
    void serve(int fd);
    handler find_route(const std::string& path) const;

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, handler> routes_;
    std::vector<request> requests_;
    std::map<std::string, uint64_t> ordinals_;
    // One count per connection, so one that is still sending after
    // clear_requests() counts no more.
    std::map<std::string, std::vector<std::shared_ptr<std::atomic<uint64_t>>>> bytes_sent_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A handler that answers with a fixed status, headers and body.
handler page(std::string body, int status = 200, std::string reason = "OK", header_list extra = {});

}  // namespace fake
