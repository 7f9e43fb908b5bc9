/*
 * Wraps the two given lines, unescaped, in a minimal HTML page.
 */
#include "watch_page.h"

namespace fake {

std::string watch_page(const std::string& data_line, const std::string& title_line) {
    return "<html>\n<head>\n" + title_line + "\n</head>\n<body>\n<script>\n" + data_line +
           "\n</script>\n</body>\n</html>\n";
}

}  // namespace fake
