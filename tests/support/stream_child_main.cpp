// Downloads one stream with the real worker, for tests that kill it part-way: stream_child URL FOLDER TITLE;
// one connection, a checkpoint each 100 ms.
#include "stream/stream_download.h"

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    klipsa::download_options options;
    options.connections = 1;
    options.checkpoint_interval = std::chrono::milliseconds(100);
    klipsa::stream_download worker({argv[1], "", klipsa::stream_kind::unknown, ""}, argv[2], argv[3], {}, options);
    worker.start();
    while (worker.state() == klipsa::worker_state::running)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return worker.state() == klipsa::worker_state::finished ? 0 : 1;
}
