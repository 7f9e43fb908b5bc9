#pragma once

#include <string>
#include <vector>

namespace klipsa {

// Where a download came from, kept on the file itself in the extended
// attributes that browsers and other download tools use too.
inline constexpr const char* origin_attribute = "user.xdg.origin.url";      // the download link
inline constexpr const char* referrer_attribute = "user.xdg.referrer.url";  // the page address

// What a name in a folder tells of the page its file came from.
struct recorded_page {
    enum kind_type {
        no_file,
        unsupported,  // the file system keeps no extended attributes (or the name cannot be looked at)
        unknown,      // a file without a page recorded on it
        known,
    } kind = no_file;
    std::string page;
};

// Looks at `path` itself, never where a link there points.
recorded_page page_recorded_at(const std::string& path);

// "Title (2).flv" for `name` "Title.flv" and `number` 2; a name too long for
// the file system is shortened before the number.
std::string numbered_name(const std::string& name, int number);

// The name in `folder` that a video from `page` takes: `name` when nothing is
// there, or when the file and its part came from the same page; else the
// first numbered name that is free in that way. A file or part without a
// recorded page belongs to another video. Where the file system keeps no
// extended attributes, a file there is never taken, and a part is continued.
std::string free_video_name(const std::string& folder, const std::string& name, const std::string& page);

// The same for a stream, whose ending is known only once it has come: the stem whose names with each of `endings`
// are free or from `page`, so that the stream's result never replaces another video.
std::string free_stream_stem(const std::string& folder, const std::string& stem,
                             const std::vector<std::string>& endings, const std::string& page);

// Moves the finished file `from` onto `target` where nothing is there, or where the file there came from `page`;
// else onto the first free numbered name beside it, which `target` then holds. The rename itself refuses to
// replace, so no file that appears meanwhile is lost either. 0 or the errno (EEXIST when no name was free).
int move_onto_free_name(const std::string& from, std::string& target, const std::string& page);

// Records on the file at `path` (never where a link there points) that it comes from `link` and `page`; 0 or the errno.
int record_origin_at(const std::string& path, const std::string& link, const std::string& page);

}  // namespace klipsa
