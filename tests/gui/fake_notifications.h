#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gui_testing {

struct notification {
    std::string app_name;
    std::string summary;
    std::string body;
    std::string desktop_entry;  // the hint of that name, if given
};

// The desktop's notification server, org.freedesktop.Notifications, on the
// test program's own session bus, answering on a thread of its own.
class fake_notifications {
public:
    fake_notifications();
    ~fake_notifications();
    fake_notifications(const fake_notifications&) = delete;
    fake_notifications& operator=(const fake_notifications&) = delete;

    // Empty once the name is ours, else why not.
    const std::string& problem() const { return problem_; }
    // Forgets what came and sets the capabilities it then tells.
    void reset(std::vector<std::string> capabilities);
    std::vector<notification> received() const;

    // For the bus's method calls.
    GVariant* answer(const gchar* method, GVariant* parameters);

private:
    void serve();

    mutable std::mutex mutex_;
    std::vector<notification> received_;
    std::vector<std::string> capabilities_;
    std::string problem_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// One server for the whole test program, so that the name never changes hands.
fake_notifications& notification_server();

}  // namespace gui_testing
