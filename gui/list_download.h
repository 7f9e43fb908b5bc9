#pragma once

namespace klipsa {

class gui;

// The list flow: each address of the list file that the file chooser holds,
// one after the other, until the list ends or Stop is pressed.
class list_download {
public:
    explicit list_download(gui& window) : window_(window) {}
    void run();

private:
    gui& window_;
};

}  // namespace klipsa
