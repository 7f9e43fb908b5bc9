/*
 * Finds an unused port by starting a server, noting its address and destroying it before
 * returning.
 */
#include "closed_port.h"

#include "fake_server.h"

namespace fake {

std::string closed_port_address() {
    std::string address;
    {
        server gone;
        address = gone.address();
    }
    return address;
}

std::string closed_port_url(const std::string& target) { return "http://" + closed_port_address() + target; }

}  // namespace fake
