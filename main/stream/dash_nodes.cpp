/*
 * Helpers for walking the libxml2 tree of a manifest: finding elements, reading attributes and
 * text, and resolving base addresses. Absent things come back as null, an empty result or a
 * fallback, whereas a malformed number or range ends the walk through refuse. Text allocated by
 * libxml2 is held in xml_text_ptr and copied into a std::string before it is freed.
 */
#include "stream/dash_nodes.h"

#include "http/url.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace klipsa::dash_nodes {

// Callers dereference optionals right after a failed check that calls this, so it must never
// return.
[[noreturn]] void refuse(stream_refusal why, std::string detail) { throw refused_manifest{{why, std::move(detail)}}; }

bool named(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Looks at direct children only and keeps document order, which run relies on for the sequence of
// periods.
std::vector<const xmlNode*> children(const xmlNode* node, const char* name) {
    std::vector<const xmlNode*> out;
    if (!node)
        return out;
    for (const xmlNode* child = node->children; child; child = child->next)
        if (named(child, name))
            out.push_back(child);
    return out;
}

const xmlNode* child(const xmlNode* node, const char* name) {
    if (!node)
        return nullptr;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (named(c, name))
            return c;
    return nullptr;
}

// An attribute that is present but empty gives an empty string, not nullopt.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
    if (!node)
        return std::nullopt;
    const xml_text_ptr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
}

std::string text_of(const xmlNode* node) {
    const xml_text_ptr value(xmlNodeGetContent(node));
    std::string text = value ? reinterpret_cast<const char*>(value.get()) : "";
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// With at most 19 digits the value stays below 10^19 and so fits 64 bits; strtoull cannot
// overflow. Signs and blanks are refused.
std::optional<uint64_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t number_attribute(const xmlNode* node, const char* name, uint64_t fallback) {
    const auto text = attribute(node, name);
    if (!text)
        return fallback;
    const auto value = decimal(*text);
    if (!value)
        refuse(stream_refusal::malformed, name);
    return *value;
}

// Searches all levels below the node, but does not test the node itself.
bool contains_element(const xmlNode* node, const char* name) {
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
        if (named(c, name) || contains_element(c, name))
            return true;
    return false;
}

byte_span span_of(const std::string& text) {
    const size_t dash = text.find('-');
    const auto first = decimal(text.substr(0, dash));
    const auto last = dash == std::string::npos ? std::nullopt : decimal(text.substr(dash + 1));
    if (!first || !last || *last < *first || *last == UINT64_MAX)
        refuse(stream_refusal::malformed, "range " + text);
    // Turns inclusive ends into an offset and a length: "500-999" becomes 500 and 500.
    return {*first, *last - *first + 1};
}

// Without a BaseURL the parent's address passes through unchanged, so calls can be nested level by
// level.
std::string base_of(const xmlNode* node, const std::string& parent) {
    const xmlNode* base = child(node, "BaseURL");
    return base ? resolve_reference(parent, text_of(base)) : parent;
}

void piece_sink::add(stream_track& track, stream_piece piece) {
    // Init sections are not counted. The check comes before the track is changed, and exactly
    // most_stream_segments segments are still accepted.
    if (!piece.init && ++segments_ > most_stream_segments)
        refuse(stream_refusal::too_large);
    track.duration += piece.duration;
    track.pieces.push_back(std::move(piece));
}

}  // namespace klipsa::dash_nodes
