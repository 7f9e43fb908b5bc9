/*
 * Accepts TLS connections on loopback and relays their plain bytes to and from a backend server.
 * The constructor loads the certificate and key, listens and starts the acceptor thread, which
 * gives each accepted client a thread running serve. There a poll loop moves bytes both ways until
 * a side ends, the quiet limit passes or stopping_ is set. That atomic flag is how the destructor
 * reaches all the threads, and their waits in poll are 100 ms at most so that they notice it soon.
 */
#include "tls_front.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace fake {
namespace {

struct ssl_deleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

int connect_local(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void time_out_after(int fd, int seconds) {
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// send may take just part of the data, so this repeats until all is gone. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

tls_front::tls_front(uint16_t port, uint16_t backend, const std::string& chain_file, const std::string& key_file)
    : backend_(backend) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        problem_ = "no TLS context";
        return;
    }
    // The deleter travels with the shared_ptr<void>, so the header needs no OpenSSL types.
    context_.reset(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
    if (SSL_CTX_use_certificate_chain_file(context, chain_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        problem_ = "cannot load " + chain_file + " and " + key_file;
        return;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // Lets a new front take the port while old connections on it are still in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
        problem_ = std::string("cannot listen on port ") + std::to_string(port) + ": " + std::strerror(errno);
        return;
    }
    // Started last: after an early return above there is no thread, which the destructor's
    // joinable check allows for.
    acceptor_ = std::thread([this] { accept_loop(); });
}

tls_front::~tls_front() {
    stopping_.store(true);
    // The acceptor goes first because it is what adds to connections_; after this join the vector
    // can be walked without a lock.
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread& connection : connections_)
        connection.join();
    if (listener_ >= 0)
        close(listener_);
}

void tls_front::accept_loop() {
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            connections_.emplace_back([this, client] { serve(client); });
    }
}

void tls_front::serve(int client) {
    // Bounds the blocking calls, so a client that connects and says nothing cannot hold the
    // handshake forever.
    time_out_after(client, 10);
    std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(static_cast<SSL_CTX*>(context_.get())));
    const int plain = ssl ? connect_local(backend_) : -1;
    if (plain >= 0 && SSL_set_fd(ssl.get(), client) == 1 && SSL_accept(ssl.get()) == 1) {
        char buffer[16384];
        const auto quiet_limit = std::chrono::seconds(10);
        auto last_byte = std::chrono::steady_clock::now();
        while (!stopping_.load() && std::chrono::steady_clock::now() - last_byte < quiet_limit) {
            pollfd both[2] = {{client, POLLIN, 0}, {plain, POLLIN, 0}};
            // Bytes that OpenSSL has already decrypted are invisible to poll. When some are
            // pending, poll is skipped and both revents stay 0, so the next condition asks
            // SSL_pending again.
            if (SSL_pending(ssl.get()) == 0 && poll(both, 2, 100) <= 0)
                continue;
            if (SSL_pending(ssl.get()) > 0 || (both[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
                if (got <= 0 || !send_all(plain, buffer, static_cast<size_t>(got)))
                    break;
                last_byte = std::chrono::steady_clock::now();
            }
            if (both[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = recv(plain, buffer, sizeof buffer, 0);
                if (got <= 0 || SSL_write(ssl.get(), buffer, static_cast<int>(got)) <= 0)
                    break;
                last_byte = std::chrono::steady_clock::now();
            }
        }
        // Sends close_notify, by which the client can tell a finished stream from a cut one.
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    if (plain >= 0)
        close(plain);
    close(client);
}

}  // namespace fake
