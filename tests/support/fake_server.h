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
    // The TCP connection it came on: 1 for the first the server accepted, 2
    // for the next (clear_requests() does not start them again, so numbers
    // stay apart).
    uint64_t connection = 0;
    // 1 for the first request on its connection, 2 for the next it carried, and so on.
    uint64_t connection_requests = 0;
    std::chrono::steady_clock::time_point arrived{};  // when its head was read whole

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const;
    // Value of a "name=value" pair of the query or of a form body.
    std::string param(const std::string& name) const;
    std::string form_field(const std::string& name) const;
    std::string header(const std::string& name) const;
};

// What a connection does after an answer: close, as every route does unless
// it asks otherwise, or carry the client's next request.
enum class after_answer { close, keep_open };

// The answering side of one request; handlers write raw bytes or whole
// answers and may misbehave on purpose.
class reply_channel {
public:
    // Every byte handed to the system is added to `sent` when given.
    reply_channel(int fd, const std::atomic<bool>& stopping, std::atomic<uint64_t>* sent = nullptr)
        : fd_(fd), stopping_(stopping), sent_(sent) {}
    bool send(std::string_view bytes);
    // The status line and headers; "Connection: close" ends them unless the
    // answer is to keep the connection open.
    bool send_head(int status, const std::string& reason, const header_list& headers,
                   after_answer after = after_answer::close);
    // A whole answer with a "Content-Length" of the body unless `headers` has one.
    void answer(int status, const std::string& reason, const header_list& headers, std::string_view body,
                after_answer after = after_answer::close);
    // Says that the answer is complete, its body as long as its head said, so
    // the connection may carry the next request.
    void keep_open() { keep_open_ = true; }
    // Whether the server reads another request: keep_open() was said and no send failed.
    bool kept_open() const { return keep_open_ && !failed_; }
    // Keeps the connection open and silent until the client leaves, the
    // server stops or `longest` has passed.
    void stall(std::chrono::milliseconds longest);
    bool stopping() const { return stopping_.load(); }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
    std::atomic<uint64_t>* sent_;
    bool keep_open_ = false;
    bool failed_ = false;
};

using handler = std::function<void(const request&, reply_channel&)>;

// An HTTP server on 127.0.0.1 on its own thread. A connection carries one
// request, or more in turn while each answer says keep_open().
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
    // Also starts the ordinals, the byte counts and connections_accepted() again.
    void clear_requests();
    // Connections accepted since the server started or since clear_requests().
    uint64_t connections_accepted() const;
    // Head and body of every answer to requests with this path, as far as
    // they were handed to the system.
    uint64_t bytes_sent(const std::string& path) const;
    // The same for each answer, in the order of the requests.
    std::vector<uint64_t> answer_bytes(const std::string& path) const;

private:
    void accept_loop();
    void serve(int fd, uint64_t connection);
    // Records and answers one request; whether the connection carries another.
    bool answer_one(int fd, request& req);
    handler find_route(const std::string& path) const;

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, handler> routes_;
    std::vector<request> requests_;
    std::map<std::string, uint64_t> ordinals_;
    uint64_t connections_ever_ = 0;
    uint64_t connections_accepted_ = 0;
    // One count per answer, so one that is still sending after
    // clear_requests() counts no more.
    std::map<std::string, std::vector<std::shared_ptr<std::atomic<uint64_t>>>> bytes_sent_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A handler that answers with a fixed status, headers and body.
handler page(std::string body, int status = 200, std::string reason = "OK", header_list extra = {});

}  // namespace fake
