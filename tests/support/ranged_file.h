#pragma once

#include "fake_server.h"

namespace fake {

// Answers /ranged/NAME as a file server that knows ranges and validators,
// with the faults its query asks for (see add_file_faults).
void answer_ranged(const request& req, reply_channel& channel);

}  // namespace fake
