// A TCP relay that resets every connection a fixed time after it was accepted, as a middlebox
// that drops long connections does, or that caps what each connection brings its client, as a host
// that shapes each connection does.
//   cutting_proxy LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT SECONDS [BYTES_PER_SECOND]
// SECONDS 0 never cuts. The cap paces each connection on its own in pieces of 16 KiB, so no
// connection gets ahead by more than one piece, idle or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int client_fd = -1;
// Bytes per second each connection may bring its client; 0 for no cap.
double cap = 0;
// When the next piece towards the client may leave, in nanoseconds of the monotonic clock.
int64_t next_piece_ns = 0;
constexpr size_t capped_piece = 16384;

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits for the piece's turn; an idle connection earns no credit.
void pace(size_t bytes) {
    int64_t now = now_ns();
    if (next_piece_ns < now)
        next_piece_ns = now;
    while (now < next_piece_ns) {
        const int64_t left = next_piece_ns - now;
        const timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
        nanosleep(&wait, nullptr);
        now = now_ns();
    }
    next_piece_ns += int64_t(double(bytes) / cap * 1e9);
}

sockaddr_in address_of(const char* host, const char* port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::atoi(port)));
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// A zero linger makes close send a reset instead of an orderly end.
void cut(int) {
    linger abortive{1, 0};
    setsockopt(client_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(client_fd);
    _exit(0);
}

bool pass_on(int from, int to, bool capped) {
    char buffer[65536];
    const ssize_t got = read(from, buffer, capped ? capped_piece : sizeof buffer);
    if (got <= 0)
        return false;
    if (capped)
        pace(size_t(got));
    for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = write(to, buffer + sent, size_t(got - sent));
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

[[noreturn]] void relay(int client, const sockaddr_in& target, unsigned seconds) {
    client_fd = client;
    signal(SIGALRM, cut);
    alarm(seconds);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        cut(0);
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (poll(ends, 2, -1) > 0) {
        if ((ends[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pass_on(client, server, false))
            break;
        if ((ends[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pass_on(server, client, cap > 0))
            break;
    }
    close(server);
    close(client);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: cutting_proxy LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT SECONDS [BYTES_PER_SECOND]\n");
        return 2;
    }
    if (argc == 7)
        cap = std::atof(argv[6]);
    const sockaddr_in listen_at = address_of(argv[1], argv[2]);
    const sockaddr_in target = address_of(argv[3], argv[4]);
    const unsigned seconds = unsigned(std::atoi(argv[5]));
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("cutting_proxy: listen");
        return 1;
    }
    struct sigaction no_zombies {};
    no_zombies.sa_handler = SIG_IGN;
    no_zombies.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &no_zombies, nullptr);
    std::fprintf(stderr, "cutting_proxy: listening\n");
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(listener);
            relay(client, target, seconds);
        }
        close(client);
    }
}
