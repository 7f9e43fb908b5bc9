#pragma once

#include <string>

namespace fake {

// "127.0.0.1:PORT" of a port nobody listens on: the one a server just gave up.
std::string closed_port_address();

// "http://" + closed_port_address() + target.
std::string closed_port_url(const std::string& target);

}  // namespace fake
