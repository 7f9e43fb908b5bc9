#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// TLS on 127.0.0.1:`port` in front of a plain server on 127.0.0.1:`backend`:
// each connection is decrypted with the given certificate chain and key (PEM
// files) and its bytes passed on both ways, so the plain test server answers
// https requests. Connections end when either side closes, the front stops,
// or ten seconds pass without a byte.
class tls_front {
public:
    tls_front(uint16_t port, uint16_t backend, const std::string& chain_file, const std::string& key_file);
    ~tls_front();
    tls_front(const tls_front&) = delete;
    tls_front& operator=(const tls_front&) = delete;

    // Why it could not start, or empty.
    const std::string& problem() const { return problem_; }

private:
    void accept_loop();
    void serve(int client);

    uint16_t backend_;
    int listener_ = -1;
    std::string problem_;
    std::shared_ptr<void> context_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace fake
