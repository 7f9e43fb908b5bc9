#include "resolve/json_ld.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace klipsa {
namespace {

using nlohmann::json;

// Deeper nesting than any page's data is taken for an attack on the walk: objects deeper than this
// are not read as media.
constexpr size_t deepest = 64;
// The deepest value the rules read at all: the items of the "contentUrl" array of an object at
// `deepest`. Nothing below it can change the result.
constexpr size_t deepest_read = deepest + 2;

// "VideoObject", "schema:VideoObject" and "https://schema.org/VideoObject" all name the type.
bool names_type(const std::string& value, const char* type) {
    const size_t cut = value.find_last_of("/:#");
    return value.compare(cut == std::string::npos ? 0 : cut + 1, std::string::npos, type) == 0;
}

// What a part of the block gives, in the order of a walk of its parsed document: each object before
// its members, an object's members in the order of their names, an array's items in order.
struct walk_result {
    std::vector<json_ld_media> media;
    std::string video_name;  // the first VideoObject's name that is not empty
    std::string audio_name;  // the first AudioObject's

    bool empty() const { return media.empty() && video_name.empty() && audio_name.empty(); }
    void append(walk_result&& later) {
        if (video_name.empty())
            video_name = std::move(later.video_name);
        if (audio_name.empty())
            audio_name = std::move(later.audio_name);
        if (media.empty())
            media = std::move(later.media);
        else
            for (json_ld_media& item : later.media)
                media.push_back(std::move(item));
    }
};

enum class member { other, type, name, encoding_format, url, id, content };

member member_of(const std::string& name) {
    if (name.empty() || name.size() > 14)
        return member::other;
    if (name == "@type")
        return member::type;
    if (name == "name")
        return member::name;
    if (name == "encodingFormat")
        return member::encoding_format;
    if (name == "url")
        return member::url;
    if (name == "@id")
        return member::id;
    if (name == "contentUrl")
        return member::content;
    return member::other;
}

// One open object or array, with only what the rules can read of it. A member named twice counts
// with its last value, as in a parsed document: each name read undoes what its earlier value gave.
struct open_value {
    bool object = false;
    size_t depth = 0;
    // An array that is the value of "@type", or of "contentUrl".
    bool type_list = false;
    bool link_list = false;
    // An object's member being read: its name and what it means to the rules.
    std::string key;
    member kind = member::other;
    // The object's "@type" (a text, or the texts of its array) names these; for a "@type" array, its texts do.
    bool video = false;
    bool audio = false;
    std::string name;
    std::string encoding_format;
    std::string url;
    std::string id;
    // The links "contentUrl" gives: its text, the "url" (else "@id") of its object, or those of its
    // array's texts and objects, empty ones left out. For a "contentUrl" array, its own.
    std::vector<std::string> links;
    // The members that give something, by name, in the order a parsed document keeps them.
    std::map<std::string, walk_result> members;
    // An array's items, in order.
    walk_result items;

    const std::string& object_link() const { return url.empty() ? id : url; }
};

// Reads the block from nlohmann-json's parse events, keeping no document: a value is let go as soon
// as what it gives is known. The parser checks the whole block as it would for a document.
class json_ld_events {
public:
    using string_t = json::string_t;
    walk_result result;

    bool null() { return plain(nullptr); }
    bool boolean(bool) { return plain(nullptr); }
    bool number_integer(json::number_integer_t) { return plain(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return plain(nullptr); }
    bool number_float(json::number_float_t, const string_t&) { return plain(nullptr); }
    bool string(string_t& value) { return plain(&value); }
    bool binary(json::binary_t&) { return plain(nullptr); }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool key(string_t& name) {
        if (ignored_ != 0)
            return true;
        open_value& object = open_.back();
        object.kind = member_of(name);
        object.key = name;
        if (!object.members.empty())
            object.members.erase(object.key);
        switch (object.kind) {
        case member::type:
            object.video = object.audio = false;
            break;
        case member::name:
            object.name.clear();
            break;
        case member::encoding_format:
            object.encoding_format.clear();
            break;
        case member::url:
            object.url.clear();
            break;
        case member::id:
            object.id.clear();
            break;
        case member::content:
            object.links.clear();
            break;
        case member::other:
            break;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    std::vector<open_value> open_;
    size_t ignored_ = 0;  // how deep the parser is below the deepest value read

    bool plain(const std::string* text) {
        if (ignored_ != 0 || open_.empty() || !text)
            return true;
        open_value& parent = open_.back();
        if (!parent.object) {
            if (parent.type_list) {
                parent.video = parent.video || names_type(*text, "VideoObject");
                parent.audio = parent.audio || names_type(*text, "AudioObject");
            } else if (parent.link_list && !text->empty()) {
                parent.links.push_back(*text);
            }
            return true;
        }
        switch (parent.kind) {
        case member::type:
            parent.video = names_type(*text, "VideoObject");
            parent.audio = names_type(*text, "AudioObject");
            break;
        case member::name:
            parent.name = *text;
            break;
        case member::encoding_format:
            parent.encoding_format = *text;
            break;
        case member::url:
            parent.url = *text;
            break;
        case member::id:
            parent.id = *text;
            break;
        case member::content:
            if (!text->empty())
                parent.links.push_back(*text);
            break;
        case member::other:
            break;
        }
        return true;
    }

    bool open(bool object) {
        const size_t depth = open_.empty() ? 0 : open_.back().depth + 1;
        if (ignored_ != 0 || depth > deepest_read) {
            ++ignored_;
            return true;
        }
        bool type_list = false;
        bool link_list = false;
        if (!open_.empty() && open_.back().object && !object) {
            type_list = open_.back().kind == member::type;
            link_list = open_.back().kind == member::content;
        }
        open_.emplace_back();
        open_value& value = open_.back();
        value.object = object;
        value.depth = depth;
        value.type_list = type_list;
        value.link_list = link_list;
        return true;
    }

    // What the object gives itself, before its members.
    static walk_result own_media(open_value& object) {
        walk_result own;
        const bool video = object.video;
        const bool audio = !video && object.audio;
        if (object.depth > deepest || (!video && !audio))
            return own;
        (video ? own.video_name : own.audio_name) = object.name;
        for (std::string& link : object.links) {
            json_ld_media media;
            media.link = std::move(link);
            media.type = object.encoding_format;
            media.name = object.name;
            media.audio = audio;
            own.media.push_back(std::move(media));
        }
        return own;
    }

    bool close() {
        if (ignored_ != 0) {
            --ignored_;
            return true;
        }
        open_value& value = open_.back();
        walk_result gives;
        if (value.object) {
            gives = own_media(value);
            for (auto& [name, given] : value.members)
                gives.append(std::move(given));
        } else {
            gives = std::move(value.items);
        }
        if (open_.size() == 1) {
            result = std::move(gives);
            open_.pop_back();
            return true;
        }
        open_value& parent = open_[open_.size() - 2];
        if (parent.object) {
            if (parent.kind == member::type && value.type_list) {
                parent.video = value.video;
                parent.audio = value.audio;
            } else if (parent.kind == member::content) {
                if (value.link_list)
                    parent.links = std::move(value.links);
                else if (value.object && !value.object_link().empty())
                    parent.links.push_back(value.object_link());
            }
            if (!gives.empty())
                parent.members[parent.key] = std::move(gives);
        } else {
            if (parent.link_list && value.object && !value.object_link().empty())
                parent.links.push_back(value.object_link());
            if (!gives.empty())
                parent.items.append(std::move(gives));
        }
        open_.pop_back();
        return true;
    }
};

}  // namespace

json_ld_reading read_json_ld(std::string_view block) {
    json_ld_reading reading;
    json_ld_events events;
    if (!json::sax_parse(block.begin(), block.end(), &events))
        return reading;
    reading.media = std::move(events.result.media);
    reading.name =
        events.result.video_name.empty() ? std::move(events.result.audio_name) : std::move(events.result.video_name);
    return reading;
}

}  // namespace klipsa
