/*
 * Joins options_ with the settings as they are at this call and prints the notices they gave.
 */
#include "window_choices.h"

#include "settings_lines.h"

namespace klipsa {

download_options window_choices::download() {
    settings_notices notices;
    download_options options = with_settings(options_, config_.get_download_settings(notices));
    print_settings_notices(notices);
    return options;
}

}  // namespace klipsa
