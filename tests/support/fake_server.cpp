/*
 * A small HTTP server on the loopback interface, with one thread accepting and one thread for each
 * connection. A connection's thread reads a request, records it, picks a handler by path and lets
 * it write through a reply_channel; the connection then closes unless the channel was told to keep
 * it open. Routes, recorded requests and counters are shared between threads and guarded by one
 * mutex, which is released before a handler runs. Every wait for a client is cut into short
 * slices, so that the destructor can stop and join all threads soon.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace fake {
namespace {

// Returns the first pair with the name, undecoded. In "a=1&b&c=" both "b" and "c" give an empty
// string, as does a name that is absent, so callers cannot tell these apart.
std::string value_in_pairs(const std::string& pairs, const std::string& name) {
    size_t pos = 0;
    while (pos <= pairs.size()) {
        size_t end = pairs.find('&', pos);
        if (end == std::string::npos)
            end = pairs.size();
        const std::string pair = pairs.substr(pos, end - pos);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string form_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // A percent sign without two hex digits after it is copied as it stands, so "50%off"
            // keeps its percent sign, while "%2F" becomes "/".
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// How long a connection may stay silent while a request is due.
constexpr auto patience = std::chrono::seconds(5);

// Adds what the client sends next to `data`; false when it has gone, stays
// silent too long or the server stops. Waits in short slices, so a stopping
// server is not held up by an idle connection.
bool receive_more(int fd, const std::atomic<bool>& stopping, std::string& data) {
    // The deadline is set anew on each call, so it limits one silence and not the time a whole
    // request takes.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    pollfd watch{fd, POLLIN, 0};
    while (poll(&watch, 1, 20) <= 0)
        if (stopping || std::chrono::steady_clock::now() >= deadline)
            return false;
    char buffer[8192];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    data.append(buffer, static_cast<size_t>(got));
    return true;
}

void read_head(request& req) {
    // The head ends with the line break of its last header and has no blank line, so each search
    // for a line end below finds one.
    const size_t line_end = req.head.find("\r\n");
    const std::string line = req.head.substr(0, line_end);
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    req.method = line.substr(0, first);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    req.target = line.substr(first + 1, second - first - 1);
    size_t pos = line_end + 2;
    while (pos < req.head.size()) {
        const size_t end = req.head.find("\r\n", pos);
        const std::string header = req.head.substr(pos, end - pos);
        const size_t colon = header.find(':');
        std::string value = colon == std::string::npos ? std::string() : header.substr(colon + 1);
        // A value of spaces only becomes empty, since erasing up to "not found" removes
        // everything.
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(header.substr(0, colon), value);
        pos = end + 2;
    }
}

// Takes one request from the front of `pending`, receiving as much as it
// needs; bytes after it stay there for the connection's next request.
bool read_request(int fd, const std::atomic<bool>& stopping, std::string& pending, request& req) {
    size_t head_end = std::string::npos;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
        if (pending.size() > (1u << 20) || !receive_more(fd, stopping, pending))
            return false;
    // Keeps the first of the two line breaks, which read_head needs to end the last header.
    req.head = pending.substr(0, head_end + 2);
    read_head(req);
    const std::string length = req.header("Content-Length");
    // A request without a length is taken to have no body, so whatever follows its head counts as
    // the next request.
    const size_t wanted = length.empty() ? 0 : std::stoul(length);
    const size_t body_start = head_end + 4;
    while (pending.size() - body_start < wanted)
        if (!receive_more(fd, stopping, pending))
            return false;
    req.body = pending.substr(body_start, wanted);
    pending.erase(0, body_start + wanted);
    return true;
}

}  // namespace

std::string request::query() const {
    const size_t question = target.find('?');
    return question == std::string::npos ? std::string() : target.substr(question + 1);
}

std::string request::param(const std::string& name) const { return value_in_pairs(query(), name); }

std::string request::form_field(const std::string& name) const { return form_decode(value_in_pairs(body, name)); }

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give an empty string.
std::string request::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

bool reply_channel::send(std::string_view bytes) {
    // Counted before sending, so the count is complete once a client has the
    // bytes; what the system refuses is taken off again.
    if (sent_)
        *sent_ += bytes.size();
    while (!bytes.empty()) {
        // The system may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing
        // to a departed client into an error here, where a SIGPIPE would by default end the whole
        // test program.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent_)
                *sent_ -= bytes.size();
            failed_ = true;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool reply_channel::send_head(int status, const std::string& reason, const header_list& headers,
                              after_answer after) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [key, value] : headers)
        head += key + ": " + value + "\r\n";
    head += after == after_answer::close ? "Connection: close\r\n\r\n" : "\r\n";
    return send(head);
}

void reply_channel::answer(int status, const std::string& reason, const header_list& headers, std::string_view body,
                           after_answer after) {
    header_list all = headers;
    const bool has_length = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return strcasecmp(header.first.c_str(), "Content-Length") == 0;
    });
    // A length given by the caller stands, even if it does not fit the body; otherwise the body's
    // size is announced.
    if (!has_length)
        all.emplace_back("Content-Length", std::to_string(body.size()));
    // The connection is kept only after head and body have gone out whole, since a client could
    // not find the start of the next answer after a broken one.
    if (send_head(status, reason, all, after) && send(body) && after == after_answer::keep_open)
        keep_open();
}

void reply_channel::stall(std::chrono::milliseconds longest) {
    const auto deadline = std::chrono::steady_clock::now() + longest;
    while (!stopping() && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{fd_, POLLIN, 0};
        if (poll(&watch, 1, 20) > 0) {
            char byte;
            // Peeking leaves any bytes in the socket for a later read; a result of 0 or less means
            // the client closed or the connection failed.
            if (recv(fd_, &byte, 1, MSG_PEEK) <= 0)
                return;  // the client has gone
        }
    }
}

server::server(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("fake server: no socket");
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // here.
        close(listener_);
        throw std::runtime_error("fake server: cannot listen on port " + std::to_string(port));
    }
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free port, so the real number has to be read back from the
    // socket.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

server::~server() {
    // The order matters: the flag and the shutdown end the accept loop, and only once that thread
    // is joined can no new connection appear and the socket be closed.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are moved out under the lock but joined without it, because a connection
        // still answering may need the mutex and would otherwise wait forever.
        running.swap(connections_);
    }
    for (std::thread& connection : running)
        connection.join();
}

void server::on(const std::string& path, handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second handler for the same path replaces the first. The lock lets routes be added while
    // the server is running.
    routes_[path] = std::move(h);
}

std::vector<request> server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void server::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    // Ordinals start again at 1 for each path, but connections_ever_ is left alone, so connection
    // numbers stay unique across a clear.
    ordinals_.clear();
    bytes_sent_.clear();
    connections_accepted_ = 0;
}

uint64_t server::connections_accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_accepted_;
}

uint64_t server::bytes_sent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = bytes_sent_.find(path);
    uint64_t sum = 0;
    if (found != bytes_sent_.end())
        for (const auto& count : found->second)
            sum += count->load();
    return sum;
}

// One count for each request, in the order of their ordinals, because both are recorded under the
// same lock. An answer still under way shows what it has sent so far.
std::vector<uint64_t> server::answer_bytes(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> counts;
    if (const auto found = bytes_sent_.find(path); found != bytes_sent_.end())
        for (const auto& count : found->second)
            counts.push_back(count->load());
    return counts;
}

handler server::find_route(const std::string& path) const {
    const auto exact = routes_.find(path);
    if (exact != routes_.end())
        return exact->second;
    size_t longest = 0;
    handler found;
    for (const auto& [key, h] : routes_) {
        const size_t stem = key.size() - 1;
        // Comparing with >= lets a bare "*", whose stem is empty, match as well.
        if (!key.empty() && key.back() == '*' && stem >= longest && path.compare(0, stem, key, 0, stem) == 0) {
            longest = stem;
            found = h;
        }
    }
    return found;
}

void server::accept_loop() {
    while (!stopping_) {
        pollfd watch{listener_, POLLIN, 0};
        if (poll(&watch, 1, 50) <= 0)
            continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Held while the thread is created, so the destructor and the counters see a consistent
        // list. Threads that have finished stay in the list until the destructor joins them.
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_accepted_;
        const uint64_t connection = ++connections_ever_;
        connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void server::serve(int fd, uint64_t connection) {
    timeval wait{patience.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Lives as long as the connection, so bytes that arrived after one request are there for the
    // next.
    std::string pending;
    for (uint64_t turn = 1; !stopping_; ++turn) {
        request req;
        if (!read_request(fd, stopping_, pending, req))
            break;  // also the client closing between requests
        req.connection = connection;
        req.connection_requests = turn;
        req.arrived = std::chrono::steady_clock::now();
        if (!answer_one(fd, req))
            break;
        // As web servers do on kept-alive connections: a small head and body
        // sent apart would otherwise wait for the client's delayed ack.
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

bool server::answer_one(int fd, request& req) {
    handler h;
    // Shared with the server's table, so the count outlives a clear_requests made while the answer
    // is still being sent.
    const auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = req.path();
        // Set before the request is copied into the record, so the copy carries its number too.
        req.ordinal = ++ordinals_[path];
        requests_.push_back(req);
        h = find_route(path);
        bytes_sent_[path].push_back(sent);
    }
    reply_channel channel(fd, stopping_, sent.get());
    if (h)
        h(req, channel);
    else
        channel.answer(404, "Not Found", {{"Content-Type", "text/plain"}}, "no such page\n");
    return channel.kept_open();
}

handler page(std::string body, int status, std::string reason, header_list extra) {
    // Everything is captured by value, since the handler is called long after the arguments are
    // gone.
    return [=](const request&, reply_channel& channel) { channel.answer(status, reason, extra, body); };
}

}  // namespace fake
