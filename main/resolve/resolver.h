#pragma once

#include "system/service_config.h"
#include "http/media_types.h"
#include "http/time_limits.h"
#include "work/polled_worker.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>

namespace klipsa {

// The resolver's result; read it only once `status` is 0.
struct video_record {
    std::string link;
    std::string title;
    std::string filename;
    bool convertible = false;
    // A stream's playlist, for the page's own media; the site paths find files.
    media_kind kind = media_kind::file;
    // The page a link was found on, sent with its download; empty for the site paths.
    std::string referer;
    // The page's picture of the video (http or https), for a front end to show; may be empty.
    std::string poster;
};

// Where the two outside services are reached. Tests point both at a local server.
struct service_hosts {
    std::string video = build::video_host;
    std::string resolver = build::resolver_host;
};

// Turns a video page address into a direct link and a title, on a thread of
// its own. `status` is -1 while it works, then 0 or 1; it is stored with
// release order after `data`, so a reader that loads it with acquire order
// and sees 0 also sees the whole record. When the site path (YouTube's or
// the link resolver's) fails, the page itself is searched for its media
// (media_of_page). A failure of both prints two lines, the site path's words
// and then why(), the page's; an exchange abandoned through request_stop() prints none
// and ends with 1 and stopped() true. state() tells the same in one value.
// request_stop() abandons the exchange under way within a tenth of a second.
class get_data : public polled_worker {
public:
    explicit get_data(std::string url, service_hosts hosts = {}, time_limits limits = {});
    ~get_data();

    void run() override;

    const std::string url;
    video_record data;
    // Site key to the pattern that recognises that site's page addresses.
    const std::map<std::string, std::string> regex;

private:
    video_record resolve_youtube(const std::string& video_id) const;
    video_record resolve_other_site() const;
    void check_link(video_record& record) const;
    // Runs one path; its failure goes to why_.
    worker_state attempt(const std::function<void()>& step);

    const service_hosts hosts_;
    const time_limits limits_;
};

// The recognition pattern for page addresses of the given video host.
std::string youtube_pattern(const std::string& video_host);

}  // namespace klipsa
