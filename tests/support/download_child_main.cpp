// Downloads one file with the real worker, for tests that kill a download
// part-way: download_child URL FILE CONNECTIONS [CHECKPOINT_MS [all]] (100 unless given); with "all" every
// connection runs from the first answer on.
#include "download/download.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6)
        return 2;
    klipsa::download_options options;
    options.connections = std::atoi(argv[3]);
    options.checkpoint_interval = std::chrono::milliseconds(argc >= 5 ? std::atoi(argv[4]) : 100);
    options.find_connections = !(argc == 6 && std::string(argv[5]) == "all");
    klipsa::fdownload worker(argv[1], argv[2], {}, options);
    worker.start();
    while (worker.state() == klipsa::worker_state::running)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return worker.state() == klipsa::worker_state::finished ? 0 : 1;
}
