#include "resolve/json_ld.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace klipsa {
namespace {

using nlohmann::json;

// Deeper nesting than any page's data is taken for an attack on the walk.
constexpr size_t deepest = 64;

// "VideoObject", "schema:VideoObject" and "https://schema.org/VideoObject" all name the type.
bool names_type(const std::string& value, const char* type) {
    const size_t cut = value.find_last_of("/:#");
    return (cut == std::string::npos ? value : value.substr(cut + 1)) == type;
}

constexpr size_t none = static_cast<size_t>(-1);

// What the walk reads of one object or array of the block. Plain values are dropped as they are read,
// except the few members the rules look at; a member named twice counts with its last value, as in a
// parsed document.
struct json_node {
    bool object = false;
    size_t depth = 0;
    // An object's members that are objects or arrays, by name; none for one a later member of that
    // name replaced. An array's items that are objects or arrays, in order.
    std::vector<std::pair<std::string, size_t>> members;
    std::vector<size_t> items;
    // An object's own members.
    std::vector<std::string> types;  // "@type" as a text, or the texts of its array
    std::string name;
    std::string encoding_format;
    std::string url;
    std::string id;
    size_t content = none;     // "contentUrl" as an object or array: its node
    std::string content_text;  // "contentUrl" as a text
    // The items of a "contentUrl" array that can name a link: a text, or an object (its node).
    std::vector<std::pair<std::string, size_t>> links;
    enum class role { plain, type_list, link_list } kind = role::plain;
    size_t owner = none;  // the object whose "@type" this array is
};

// Builds the nodes from nlohmann-json's parse events, with no document kept: the block's texts and
// numbers are read and let go.
class json_ld_events : public nlohmann::json_sax<json> {
public:
    std::vector<json_node> nodes;

    bool null() override { return plain(nullptr); }
    bool boolean(bool) override { return plain(nullptr); }
    bool number_integer(number_integer_t) override { return plain(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return plain(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return plain(nullptr); }
    bool string(string_t& value) override { return plain(&value); }
    bool binary(binary_t&) override { return plain(nullptr); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        keys_.back().first = name;
        keys_.back().second = member_of(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class member { other, type, name, encoding_format, url, id, content };

    std::vector<size_t> open_;  // the nodes open now, innermost last
    // For each open node, the member name read last and what the rules make of it.
    std::vector<std::pair<std::string, member>> keys_;

    static member member_of(const std::string& name) {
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

    // Where a member the rules read keeps its text.
    static std::string* text_of(json_node& object, member which) {
        switch (which) {
        case member::name:
            return &object.name;
        case member::encoding_format:
            return &object.encoding_format;
        case member::url:
            return &object.url;
        case member::id:
            return &object.id;
        case member::content:
            return &object.content_text;
        default:
            return nullptr;
        }
    }

    // The member `name` of `object` takes a new value: what it held before counts no more.
    static void replace_member(json_node& object, const std::pair<std::string, member>& name) {
        for (auto& old : object.members)
            if (old.second != none && old.first == name.first)
                old.second = none;
        if (name.second == member::type)
            object.types.clear();
        else if (std::string* text = text_of(object, name.second))
            text->clear();
        if (name.second == member::content)
            object.content = none;
    }

    bool plain(const std::string* text) {
        if (open_.empty())
            return true;
        json_node& parent = nodes[open_.back()];
        if (!parent.object) {
            if (text && parent.kind == json_node::role::link_list)
                parent.links.emplace_back(*text, none);
            else if (text && parent.kind == json_node::role::type_list)
                nodes[parent.owner].types.push_back(*text);
            return true;
        }
        const auto& name = keys_.back();
        replace_member(parent, name);
        if (!text)
            return true;
        if (name.second == member::type)
            parent.types.push_back(*text);
        else if (std::string* own = text_of(parent, name.second))
            *own = *text;
        return true;
    }

    bool open(bool object) {
        const size_t index = nodes.size();
        json_node node;
        node.object = object;
        if (!open_.empty()) {
            const size_t parent_index = open_.back();
            json_node& parent = nodes[parent_index];
            node.depth = parent.depth + 1;
            if (parent.object) {
                const auto& name = keys_.back();
                replace_member(parent, name);
                parent.members.emplace_back(name.first, index);
                if (name.second == member::content) {
                    parent.content = index;
                    node.kind = json_node::role::link_list;
                } else if (name.second == member::type && !object) {
                    node.kind = json_node::role::type_list;
                    node.owner = parent_index;
                }
            } else {
                parent.items.push_back(index);
                if (parent.kind == json_node::role::link_list && object)
                    parent.links.emplace_back(std::string(), index);
            }
        }
        nodes.push_back(std::move(node));
        open_.push_back(index);
        keys_.emplace_back();
        return true;
    }

    bool close() {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }
};

bool has_type(const json_node& object, const char* type) {
    for (const std::string& name : object.types)
        if (names_type(name, type))
            return true;
    return false;
}

// The link an object names as "url", else as "@id".
const std::string& object_link(const json_node& object) { return object.url.empty() ? object.id : object.url; }

void add_link(const std::string& link, const json_ld_media& media, json_ld_reading& reading) {
    if (link.empty())
        return;
    reading.media.push_back(media);
    reading.media.back().link = link;
}

void take_object(const std::vector<json_node>& nodes, const json_node& object, json_ld_reading& reading,
                 std::string& audio_name) {
    const bool video = has_type(object, "VideoObject");
    const bool audio = !video && has_type(object, "AudioObject");
    if (!video && !audio)
        return;
    json_ld_media media;
    media.audio = audio;
    media.name = object.name;
    media.type = object.encoding_format;
    if (video && reading.name.empty())
        reading.name = media.name;
    if (audio && audio_name.empty())
        audio_name = media.name;
    // contentUrl as a text, an array of texts, or objects that carry the link as "@id" or "url".
    if (object.content == none) {
        add_link(object.content_text, media, reading);
        return;
    }
    const json_node& content = nodes[object.content];
    if (content.object) {
        add_link(object_link(content), media, reading);
        return;
    }
    for (const auto& [text, item] : content.links)
        add_link(item == none ? text : object_link(nodes[item]), media, reading);
}

}  // namespace

json_ld_reading read_json_ld(std::string_view block) {
    json_ld_reading reading;
    json_ld_events events;
    if (!json::sax_parse(block.begin(), block.end(), &events) || events.nodes.empty())
        return reading;
    const std::vector<json_node>& nodes = events.nodes;
    std::string audio_name;
    // Document order without recursion: children are pushed last-first, an object's members in the
    // order of their names, as a parsed document keeps them.
    std::vector<size_t> pending{0};
    std::vector<std::pair<const std::string*, size_t>> members;
    while (!pending.empty()) {
        const json_node& value = nodes[pending.back()];
        pending.pop_back();
        if (value.object)
            take_object(nodes, value, reading, audio_name);
        if (value.depth >= deepest)
            continue;
        if (value.object) {
            members.clear();
            for (const auto& [name, child] : value.members)
                if (child != none)
                    members.emplace_back(&name, child);
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            for (auto member = members.rbegin(); member != members.rend(); ++member)
                pending.push_back(member->second);
        } else {
            pending.insert(pending.end(), value.items.rbegin(), value.items.rend());
        }
    }
    if (reading.name.empty())
        reading.name = std::move(audio_name);
    return reading;
}

}  // namespace klipsa
