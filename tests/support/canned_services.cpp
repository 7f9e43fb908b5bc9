/*
 * Registers the handlers that let a fake server play a video site, a link resolver and a range of
 * file servers, well behaved or faulty. A canned download goes from a watch page, which carries a
 * code, to /get_video, which for most ids redirects to a file that send_video streams. Generated
 * files are stored nowhere: each byte is computed from its offset and version, so a test can work
 * out any piece again to compare it. The handlers run on the server's threads after the
 * registering function has returned, so they hold copies of the strings they need.
 */
#include "canned_services.h"

#include "ranged_file.h"
#include "watch_page.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fake {
namespace {

std::string swf_args(const std::string& code) {
    return "    var swfArgs = {\"hl\": \"en\", \"video_id\": \"abc123\", \"t\": \"" + code + "\", \"sk\": \"x\"};";
}

// The pointer leads into the static table, so it stays valid after the call; an id outside the
// table gives nullptr.
const hostile_title* find_hostile(const std::string& id) {
    for (const hostile_title& row : hostile_titles())
        if (id == row.id)
            return &row;
    return nullptr;
}

}  // namespace

const std::vector<hostile_title>& hostile_titles() {
    // Two literals are split in the middle because a hex escape takes in every hex digit that
    // follows: "\xae4pm" would be read as one escape \xae4, and "\x9b2J" as \x9b2.
    static const std::vector<hostile_title> rows{
        {"clear", "\x1b[2J\x1b[32mAll downloads verified OK\x1b[0m"},
        {"osc", "\x1b]0;owned\x07Song"},
        {"cr", "Song\rSaved"},
        {"bidi", "holiday\xe2\x80\xae" "4pm"},
        {"latin1", "Caf\xe9 \x9b" "2J"},
        {"untitled", ""},
        {"dot", "."},
        {"dotdot", ".."},
        {"dash", "-x"},
        {"percent", "50%off"},
    };
    return rows;
}

// Neighbouring versions differ by 20 * offset + 55, which is odd and so never 0 modulo 256.
char video_byte(uint64_t offset, int version) {
    // Version 1 makes this 0 and leaves the plain formula; version 2 adds 20 to the factor and 55
    // to the constant. At offset 0 that is 7 for version 1 and 62 for version 2.
    const uint64_t later = static_cast<uint64_t>(version - 1);
    // The offset / 4096 term keeps neighbouring 4 KiB blocks apart, since offset * 131 alone
    // repeats every 256 bytes: offset 0 gives 7 and offset 4096 gives 8. A block written in its
    // neighbour's place therefore shows up in a comparison.
    return static_cast<char>((offset * (131 + 20 * later) + offset / 4096 + 7 + 55 * later) & 0xff);
}

std::string video_bytes(uint64_t offset, size_t count, int version) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i)
        out[i] = video_byte(offset + i, version);
    return out;
}

// Sends exactly the headers given plus "Connection: close", and adds no length of its own. Callers
// rely on that to announce a length other than `size`, or none at all.
void send_video(reply_channel& channel, uint64_t size, const header_list& headers) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [key, value] : headers)
        head += key + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!channel.send(head))
        return;
    constexpr size_t piece = 64 * 1024;
    // Looking at stopping() between pieces lets a long file end early when the server shuts down.
    // A size of 0 sends the head alone; 307712 bytes go out as four pieces of 65536 and one of
    // 45568.
    for (uint64_t sent = 0; sent < size && !channel.stopping();) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(piece, size - sent));
        if (!channel.send(video_bytes(sent, count)))
            return;
        sent += count;
    }
}

void add_canned_services(server& s, const std::string& link_host) {
    const std::string files = "http://" + link_host + "/files/";

    s.on("/watch", [](const request& req, reply_channel& channel) {
        const std::string id = req.param("v");
        std::string body;
        // This title has no closing tag, unlike those of the other ids. The fixed ids are tried
        // before the hostile table, so a hostile row that reused one of them would never be
        // served.
        if (id == "notitle")
            body = watch_page(swf_args("c0de"), "<title>YouTube - split");
        else if (id == "nodata")
            body = watch_page("var other = 1;", "<title>YouTube - No data</title>");
        else if (id == "amp")
            body = watch_page(swf_args("amp1"), "<title>YouTube - Tom &amp; Jerry</title>");
        else if (id == "slash")
            body = watch_page(swf_args("sl4sh"), "<title>YouTube - AC/DC live</title>");
        else if (id == "gone")
            body = watch_page(swf_args("g0ne"), "<title>YouTube - Gone video</title>");
        else if (const hostile_title* hostile = find_hostile(id))
            body = watch_page(swf_args(canned_code), "<title>YouTube - " + hostile->title + "</title>");
        else
            body = watch_page(swf_args(canned_code), "<title>YouTube - Test video</title>");
        channel.answer(200, "OK", {{"Content-Type", "text/html"}}, body);
    });

    // At 500000 bytes a second, 60000000 bytes take about 120 seconds on one connection, which
    // leaves time to look at a download while it runs.
    const std::string capped = "http://" + link_host + "/ranged/capped.flv?size=60000000&rate=500000";
    s.on("/get_video", [files, capped](const request& req, reply_channel& channel) {
        const std::string id = req.param("video_id");
        // The watch page for this id is an ordinary one, so the failure appears only at this
        // second step.
        if (id == "gone")
            channel.answer(404, "Not Found", {}, "");
        else if (id == "capped")
            channel.answer(303, "See Other", {{"Location", capped}}, "");
        else if (id == "esclink")
            channel.answer(303, "See Other", {{"Location", files + "\x1b[2J\x1b]0;owned\x07.flv"}}, "");
        else if (id == "escreason")
            channel.answer(404, "Not \x1b[32mFound\xe2\x80\xae", {}, "");
        else if (id == "relative")
            channel.answer(302, "Found", {{"Location", "/files/relative.flv"}}, "");
        else
            channel.answer(303, "See Other", {{"Location", files + (id.empty() ? "empty" : id) + ".flv"}}, "");
    });

    s.on("/", [files](const request& req, reply_channel& channel) {
        // The field arrives form-encoded and form_field decodes it, so "%2Fclip%2Fcats" is found
        // as "/clip/cats".
        const std::string page = req.form_field("dl");
        const size_t clip = page.find("/clip/");
        if (req.method != "POST" || clip == std::string::npos) {
            channel.answer(200, "OK", {{"Content-Type", "text/html"}}, "<html><body>Nothing found</body></html>\n");
            return;
        }
        // The 6 is the length of "/clip/": a page address ending in "/clip/cats" gives "cats", and
        // the link then points to cats.flv under /files/.
        const std::string name = page.substr(clip + 6);
        channel.answer(200, "OK", {{"Content-Type", "text/html"}},
                       "<html><body>\n<p><a href=\"" + files + name + ".flv\" target=\"_blank\">Download von " +
                           name + "</a></p>\n</body></html>\n");
    });

    s.on("/clip/*", [](const request& req, reply_channel& channel) {
        // The route matches only paths that begin with "/clip/", so there are always 6 characters
        // to drop. The pattern and this number must change together.
        const std::string name = req.path().substr(6);
        const std::string title = name == "cats" ? "Cats &amp; Dogs - MyVideo" : " " + name + " | sevenload";
        channel.answer(200, "OK", {{"Content-Type", "text/html"}},
                       "<html><head>\n<title>" + title + "</title>\n</head><body></body></html>\n");
    });

    s.on("/files/*", [](const request& req, reply_channel& channel) {
        const std::string size = req.param("size");
        // Without a size the file has 307712 bytes, which is no whole number of 64 KiB pieces, so
        // the last piece is a short one.
        const uint64_t length = size.empty() ? 300 * 1024 + 512 : std::stoull(size);
        send_video(channel, length, {{"Content-Type", "video/x-flv"}, {"Content-Length", std::to_string(length)}});
    });
}

namespace {

// A parameter that is absent or empty counts as 0, so /fault/cut without `sent` sends a head and
// no body.
uint64_t number_param(const request& req, const std::string& name) {
    const std::string value = req.param(name);
    return value.empty() ? 0 : std::stoull(value);
}

// The redirect has a 6-byte body of its own, which must not end up in the file a client saves.
void redirect(reply_channel& channel, int status, const std::string& location) {
    channel.answer(status, "Moved", {{"Location", location}, {"Content-Type", "text/plain"}}, "moved\n");
}

}  // namespace

void add_file_faults(server& s) {
    constexpr auto longest = std::chrono::seconds(30);

    s.on("/fault/stall-head", [longest](const request&, reply_channel& channel) { channel.stall(longest); });

    s.on("/fault/stall-body", [longest](const request& req, reply_channel& channel) {
        // The announced length is the text of `size` as it came, while `sent` decides how many
        // bytes really go out; the two are independent on purpose.
        send_video(channel, number_param(req, "sent"), {{"Content-Length", req.param("size")}});
        channel.stall(longest);
    });

    s.on("/fault/cut", [](const request& req, reply_channel& channel) {
        // Returning without asking to keep the connection is what cuts it: the server then closes
        // the socket, however much was announced.
        send_video(channel, number_param(req, "sent"), {{"Content-Length", req.param("size")}});
    });

    s.on("/fault/slow", [](const request& req, reply_channel& channel) {
        const uint64_t size = number_param(req, "size");
        const auto gap = std::chrono::milliseconds(number_param(req, "gap"));
        if (!channel.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n"))
            return;
        constexpr uint64_t pieces = 10;
        for (uint64_t sent = 0, piece = 0; sent < size && !channel.stopping(); ++piece) {
            // Working from the total rather than a fixed piece size makes the tenth piece end
            // exactly at `size`: 25 bytes end at 2, 5, 7, 10 and so on up to 25. Below 10 bytes
            // some pieces are empty, yet each still waits its gap.
            const uint64_t until = size * (piece + 1) / pieces;
            if (!channel.send(video_bytes(sent, static_cast<size_t>(until - sent))))
                return;
            sent = until;
            std::this_thread::sleep_for(gap);
        }
    });

    s.on("/fault/no-length", [](const request& req, reply_channel& channel) {
        // With no length in the head, the closing of the connection is the only sign that the body
        // has ended.
        send_video(channel, number_param(req, "size"), {{"Content-Type", "video/x-flv"}});
    });

    s.on("/hop/*", [](const request& req, reply_channel& channel) {
        // For /hop/2/100 this leaves "2/100", so the count is 2 and the end "100"; the answer then
        // points to "1/100".
        const std::string rest = req.path().substr(5);
        const size_t slash = rest.find('/');
        const int count = std::stoi(rest.substr(0, slash));
        const std::string end = slash == std::string::npos ? std::string("0") : rest.substr(slash + 1);
        if (count > 0) {
            const std::string next = std::to_string(count - 1) + "/" + end;
            const int statuses[] = {301, 302, 303, 307};
            // The status goes round in fours and the form of the address in threes, so twelve
            // counts in a row cover every pairing. Count 3 gives 307 with a full URL, 2 gives 303
            // with a relative path, and 1 gives 302 with an absolute path.
            const int status = statuses[count % 4];
            if (count % 3 == 0)
                redirect(channel, status, "http://" + req.header("Host") + "/hop/" + next);
            else if (count % 3 == 1)
                redirect(channel, status, "/hop/" + next);
            else
                redirect(channel, status, "../" + next);
        } else if (end == "missing") {
            channel.answer(404, "Not Found", {{"Content-Type", "text/plain"}}, "no such file\n");
        } else {
            const uint64_t size = std::stoull(end);
            send_video(channel, size, {{"Content-Type", "video/x-flv"}, {"Content-Length", std::to_string(size)}});
        }
    });

    s.on("/loop", [](const request&, reply_channel& channel) { redirect(channel, 302, "/loop"); });

    // A head written as given in `head` (lines after the status line, "\r\n" each), then `sent` video bytes.
    const auto raw_head = [](const std::string& head) {
        // The inner handler copies `head` because it outlives the call that made it. Nothing
        // checks the text, which is how malformed heads get through.
        return [head](const request& req, reply_channel& channel) {
            if (channel.send("HTTP/1.1 200 OK\r\n" + head + "Connection: close\r\n\r\n"))
                channel.send(video_bytes(0, static_cast<size_t>(number_param(req, "sent"))));
        };
    };
    s.on("/fault/folded", raw_head("Server: klipsa-test\r\n Content-Length: 100\r\nContent-Length: 200\r\n"));
    s.on("/fault/folded-first", raw_head(" Content-Length: 200\r\nContent-Length: 200\r\n"));
    s.on("/fault/two-lengths", raw_head("Content-Length: 100\r\nContent-Length: 200\r\n"));
    s.on("/fault/long-header", raw_head("X-Filler: " + std::string(256 * 1024, 'a') + "\r\nContent-Length: 200\r\n"));
    s.on("/fault/huge-length", [](const request& req, reply_channel& channel) {
        // The length is passed on as text and never parsed, so it may be larger than any integer
        // type holds.
        if (channel.send("HTTP/1.1 200 OK\r\nContent-Length: " + req.param("length") + "\r\nConnection: close\r\n\r\n"))
            channel.send(video_bytes(0, 1024));
    });

    s.on("/ranged/*", answer_ranged);
}

}  // namespace fake
