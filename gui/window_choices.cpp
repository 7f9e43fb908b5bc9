#include "window_choices.h"

namespace klipsa {

download_options window_choices::download() {
    download_options options = options_;
    const download_settings chosen = config_.get_download_settings();
    options.connections = chosen.connections;
    options.retries = chosen.retries;
    options.max_rate = chosen.max_rate;
    return options;
}

}  // namespace klipsa
