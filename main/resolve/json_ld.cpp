#include "resolve/json_ld.h"

#include <nlohmann/json.hpp>

#include <utility>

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

bool has_type(const json& object, const char* type) {
    const auto found = object.find("@type");
    if (found == object.end())
        return false;
    if (found->is_string())
        return names_type(found->get_ref<const std::string&>(), type);
    if (found->is_array())
        for (const json& item : *found)
            if (item.is_string() && names_type(item.get_ref<const std::string&>(), type))
                return true;
    return false;
}

std::string text_member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// contentUrl as a text, an array of texts, or objects that carry the link as "@id" or "url".
void add_links(const json& value, json_ld_media media, json_ld_reading& reading) {
    if (value.is_string()) {
        media.link = value.get<std::string>();
        if (!media.link.empty())
            reading.media.push_back(std::move(media));
    } else if (value.is_object()) {
        std::string link = text_member(value, "url");
        if (link.empty())
            link = text_member(value, "@id");
        if (!link.empty()) {
            media.link = std::move(link);
            reading.media.push_back(std::move(media));
        }
    } else if (value.is_array()) {
        for (const json& item : value)
            if (item.is_string() || item.is_object())
                add_links(item, media, reading);
    }
}

void take_object(const json& object, json_ld_reading& reading, std::string& audio_name) {
    const bool video = has_type(object, "VideoObject");
    const bool audio = !video && has_type(object, "AudioObject");
    if (!video && !audio)
        return;
    json_ld_media media;
    media.audio = audio;
    media.name = text_member(object, "name");
    media.type = text_member(object, "encodingFormat");
    if (video && reading.name.empty())
        reading.name = media.name;
    if (audio && audio_name.empty())
        audio_name = media.name;
    const auto link = object.find("contentUrl");
    if (link != object.end())
        add_links(*link, std::move(media), reading);
}

}  // namespace

json_ld_reading read_json_ld(std::string_view block) {
    json_ld_reading reading;
    const json document = json::parse(block.begin(), block.end(), nullptr, false);
    if (document.is_discarded())
        return reading;
    std::string audio_name;
    // Document order without recursion: children are pushed last-first.
    std::vector<std::pair<const json*, size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (value->is_object())
            take_object(*value, reading, audio_name);
        if (depth >= deepest || !value->is_structured())
            continue;
        std::vector<const json*> children;
        for (const json& child : *value)
            if (child.is_structured())
                children.push_back(&child);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            pending.emplace_back(*child, depth + 1);
    }
    if (reading.name.empty())
        reading.name = std::move(audio_name);
    return reading;
}

}  // namespace klipsa
