#pragma once

#include "video_pipeline.h"

#include <string>

namespace klipsa {

// The name a script reads for each kind of failure: "not_downloadable", "http_status" ...
const char* failure_kind_name(failure_kind kind);

// One line of JSON for what became of one address: "address", then "link",
// "title" and "file_name" once resolved, "file" (and "converted") once saved,
// "already_downloaded" when it was there before, and "failure" with its
// "kind" and "words" when a step failed. Every byte beyond ASCII is written
// as an escape, so no title can steer a terminal; a byte that is no UTF-8
// becomes U+FFFD.
std::string json_report(video_end end, const video_facts& facts);

}  // namespace klipsa
