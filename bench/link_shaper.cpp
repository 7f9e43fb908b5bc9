// Shapes the packets that enter this network namespace through one netfilter queue, as a link
// would: random loss, a rate with a tail-drop queue in front of it, then a fixed delay.
//   link_shaper QUEUE DELAY_MS RATE_BIT_S LOSS QUEUE_BYTES STATS_FILE
// RATE_BIT_S 0 means no rate limit; LOSS is a fraction (0.01 for 1 %).
// On SIGUSR1 it writes one line to STATS_FILE: a serial number, packets seen, packets lost at
// random, packets dropped at the full queue, TCP connections opened (SYNs) and the bytes that
// the senders of the packets acknowledged (the stream bytes they received, counted once).
// glibc's netinet/in.h must come before the kernel's headers that the library pulls in.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <unordered_map>

namespace {

volatile sig_atomic_t stats_wanted = 0;
volatile sig_atomic_t stop_wanted = 0;

struct link_settings {
    int queue = 0;
    int64_t delay_ns = 0;
    double rate_bytes_per_ns = 0;
    double loss = 0;
    int64_t queue_bytes = 0;
    std::string stats_file;
};

struct counters {
    unsigned long long packets = 0, lost = 0, tail_dropped = 0, connections = 0, acked = 0;
};

struct flow {
    bool have_base = false;
    uint32_t highest_ack = 0;
};

struct held_packet {
    int64_t release_ns;
    uint32_t id;
};

struct shaper_state {
    link_settings link;
    counters count;
    std::deque<held_packet> held;
    int64_t busy_until_ns = 0;
    std::unordered_map<std::string, flow> flows;
    std::mt19937_64 random{std::random_device{}()};
    nfq_q_handle* queue = nullptr;
};

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct handle_closer {
    void operator()(nfq_handle* h) const { nfq_close(h); }
};
struct queue_closer {
    void operator()(nfq_q_handle* q) const { nfq_destroy_queue(q); }
};
using nfq_ptr = std::unique_ptr<nfq_handle, handle_closer>;
using queue_ptr = std::unique_ptr<nfq_q_handle, queue_closer>;

// The acknowledgements a host sends tell how much of each stream it took in, whatever was lost or
// sent twice on the way.
void count_tcp(shaper_state& s, const unsigned char* ip, int copied) {
    const int ihl = (ip[0] & 0x0f) * 4;
    if (ip[9] != IPPROTO_TCP || copied < ihl + 14)
        return;
    const unsigned char* tcp = ip + ihl;
    const unsigned char flags = tcp[13];
    std::string key(reinterpret_cast<const char*>(ip + 12), 8);
    key.append(reinterpret_cast<const char*>(tcp), 4);
    if ((flags & 0x02) && !(flags & 0x10)) {
        s.flows[key] = flow{};
        ++s.count.connections;
        return;
    }
    auto found = s.flows.find(key);
    if (!(flags & 0x10) || found == s.flows.end())
        return;
    uint32_t ack;
    std::memcpy(&ack, tcp + 8, 4);
    ack = ntohl(ack);
    flow& f = found->second;
    if (!f.have_base) {
        f = flow{true, ack};
    } else if (int32_t(ack - f.highest_ack) > 0) {
        s.count.acked += ack - f.highest_ack;
        f.highest_ack = ack;
    }
}

// Returns the time the packet leaves the link, or -1 when the link drops it.
int64_t schedule(shaper_state& s, int64_t now, int length) {
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    if (s.link.loss > 0 && draw(s.random) < s.link.loss) {
        ++s.count.lost;
        return -1;
    }
    if (s.link.rate_bytes_per_ns <= 0)
        return now + s.link.delay_ns;
    const int64_t start = s.busy_until_ns > now ? s.busy_until_ns : now;
    const double waiting_bytes = double(start - now) * s.link.rate_bytes_per_ns;
    if (waiting_bytes + length > double(s.link.queue_bytes)) {
        ++s.count.tail_dropped;
        return -1;
    }
    s.busy_until_ns = start + int64_t(length / s.link.rate_bytes_per_ns);
    return s.busy_until_ns + s.link.delay_ns;
}

int on_packet(nfq_q_handle* queue, nfgenmsg*, nfq_data* packet, void* data) {
    auto& s = *static_cast<shaper_state*>(data);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(packet);
    if (header == nullptr)
        return 0;
    const uint32_t id = ntohl(header->packet_id);
    unsigned char* ip = nullptr;
    const int copied = nfq_get_payload(packet, &ip);
    ++s.count.packets;
    if (copied < 20 || (ip[0] >> 4) != 4)
        return nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
    const int length = (ip[2] << 8) | ip[3];
    const int64_t release = schedule(s, now_ns(), length);
    if (release < 0)
        return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
    count_tcp(s, ip, copied);
    s.held.push_back(held_packet{release, id});
    return 0;
}

// Packets leave in the order they came, so one batch verdict lets go of all that are due.
void release_due(shaper_state& s, int64_t now) {
    bool any = false;
    uint32_t last = 0;
    while (!s.held.empty() && s.held.front().release_ns <= now) {
        last = s.held.front().id;
        s.held.pop_front();
        any = true;
    }
    if (any)
        nfq_set_verdict_batch(s.queue, last, NF_ACCEPT);
}

void write_stats(const shaper_state& s, unsigned long serial) {
    const std::string temporary = s.link.stats_file + ".new";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr)
        return;
    std::fprintf(out, "%lu %llu %llu %llu %llu %llu\n", serial, s.count.packets, s.count.lost, s.count.tail_dropped,
                 s.count.connections, s.count.acked);
    std::fclose(out);
    std::rename(temporary.c_str(), s.link.stats_file.c_str());
}

void on_signal(int number) {
    if (number == SIGUSR1)
        stats_wanted = 1;
    else
        stop_wanted = 1;
}

// Signals stay blocked but while waiting, so none is missed between a check and the wait.
sigset_t catch_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : {SIGUSR1, SIGTERM, SIGINT}) {
        sigaction(number, &action, nullptr);
        sigaddset(&blocked, number);
    }
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

int run(nfq_handle* handle, shaper_state& s) {
    const sigset_t waiting_mask = catch_signals();
    prctl(PR_SET_TIMERSLACK, 1000UL);
    const int fd = nfq_fd(handle);
    alignas(8) char buffer[65536];
    unsigned long serial = 0;
    write_stats(s, serial);
    while (!stop_wanted) {
        release_due(s, now_ns());
        int64_t wait = 100000000;
        if (!s.held.empty())
            wait = s.held.front().release_ns - now_ns();
        if (wait < 0)
            wait = 0;
        const timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
        pollfd waiting{fd, POLLIN, 0};
        if (ppoll(&waiting, 1, &timeout, &waiting_mask) > 0) {
            ssize_t got;
            while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                nfq_handle_packet(handle, buffer, int(got));
            if (got < 0 && errno == ENOBUFS)
                std::fprintf(stderr, "link_shaper: the queue overran its socket\n");
        }
        if (stats_wanted) {
            stats_wanted = 0;
            write_stats(s, ++serial);
        }
    }
    return 0;
}

bool parse(int argc, char** argv, link_settings& link) {
    if (argc != 7)
        return false;
    link.queue = std::atoi(argv[1]);
    link.delay_ns = int64_t(std::atof(argv[2]) * 1e6);
    link.rate_bytes_per_ns = std::atof(argv[3]) / 8e9;
    link.loss = std::atof(argv[4]);
    link.queue_bytes = std::atoll(argv[5]);
    link.stats_file = argv[6];
    return link.delay_ns >= 0 && link.loss >= 0 && link.loss < 1 && link.queue_bytes > 0;
}

}  // namespace

int main(int argc, char** argv) {
    shaper_state s;
    if (!parse(argc, argv, s.link)) {
        std::fprintf(stderr, "usage: link_shaper QUEUE DELAY_MS RATE_BIT_S LOSS QUEUE_BYTES STATS_FILE\n");
        return 2;
    }
    nfq_ptr handle(nfq_open());
    if (!handle) {
        std::perror("link_shaper: nfq_open");
        return 1;
    }
    queue_ptr queue(nfq_create_queue(handle.get(), uint16_t(s.link.queue), on_packet, &s));
    if (!queue || nfq_set_mode(queue.get(), NFQNL_COPY_PACKET, 128) < 0) {
        std::perror("link_shaper: netfilter queue");
        return 1;
    }
    // What waits in the delay line stays in the kernel's queue too.
    nfq_set_queue_maxlen(queue.get(), 200000);
    nfnl_rcvbufsiz(nfq_nfnlh(handle.get()), 16 << 20);
    s.queue = queue.get();
    std::fprintf(stderr, "link_shaper: shaping queue %d\n", s.link.queue);
    return run(handle.get(), s);
}
