#pragma once

#include "stream/stream_plan.h"

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The elements of a DASH manifest as its readers walk them; a fault is thrown as a refused_manifest.
namespace klipsa::dash_nodes {

struct document_deleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct xml_text_deleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using document_ptr = std::unique_ptr<xmlDoc, document_deleter>;
using xml_text_ptr = std::unique_ptr<xmlChar, xml_text_deleter>;

// A refusal carried out of the walk over the manifest.
struct refused_manifest {
    stream_refused why;
};

[[noreturn]] void refuse(stream_refusal why, std::string detail = {});

bool named(const xmlNode* node, const char* name);
std::vector<const xmlNode*> children(const xmlNode* node, const char* name);
const xmlNode* child(const xmlNode* node, const char* name);
std::optional<std::string> attribute(const xmlNode* node, const char* name);
// The element's text, without the white space around it.
std::string text_of(const xmlNode* node);
std::optional<uint64_t> decimal(const std::string& text);
// The attribute as a number, `fallback` when it is not there; refused when it is not a number.
uint64_t number_attribute(const xmlNode* node, const char* name, uint64_t fallback);
bool contains_element(const xmlNode* node, const char* name);
// "a-b", both included.
byte_span span_of(const std::string& text);
// The base address of an element: its first BaseURL against the parent's.
std::string base_of(const xmlNode* node, const std::string& parent);

// Where a track's pieces go: the segments are counted across the manifest, and refused past the bound.
class piece_sink {
public:
    void add(stream_track& track, stream_piece piece);

private:
    size_t segments_ = 0;
};

}  // namespace klipsa::dash_nodes
