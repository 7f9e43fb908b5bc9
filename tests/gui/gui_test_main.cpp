// Test programs of the graphical front end: an Xvfb and a session bus of
// their own, a private mount namespace for read-only folders, and a time
// limit on every test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace gui_testing {

std::string& display_slot() {
    static std::string display;
    return display;
}
const std::string& display_name() { return display_slot(); }

std::string& mount_problem_slot() {
    static std::string problem;
    return problem;
}
const std::string& mount_problem() { return mount_problem_slot(); }

std::string& bus_problem_slot() {
    static std::string problem = "no session bus was started";
    return problem;
}
const std::string& bus_problem() { return bus_problem_slot(); }

}  // namespace gui_testing

namespace {

pid_t xvfb_pid = -1;
pid_t bus_pid = -1;

void stop_child(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

void stop_xvfb() { stop_child(xvfb_pid); }

// Starts a server that writes one line to the descriptor given in place of
// "FD" in `args` once it is ready; returns that line, or an empty text.
std::string start_reporting(std::vector<std::string> args, pid_t& pid) {
    int report[2];
    if (pipe(report) != 0)
        return {};
    for (std::string& arg : args)
        if (const size_t at = arg.find("FD"); at != std::string::npos)
            arg.replace(at, 2, std::to_string(report[1]));
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(report[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(report[1]);
    std::string line;
    for (;;) {
        pollfd watch{report[0], POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0)
            break;
        char c;
        if (read(report[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    close(report[0]);
    return line;
}

// Returns the display number Xvfb reports, or an empty text.
std::string start_xvfb() {
    return start_reporting({"Xvfb", "-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                           xvfb_pid);
}

// A session bus of the test program's own, so that nothing a test does reaches
// the desktop's; it activates no services.
void start_session_bus(const std::string& scratch) {
    const std::string config = scratch + "/bus.conf";
    if (std::FILE* file = std::fopen(config.c_str(), "w")) {
        std::fprintf(file,
                     "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                     "<allow own=\"*\"/></policy>"
                     "</busconfig>\n",
                     scratch.c_str());
        std::fclose(file);
    }
    const std::string address =
        start_reporting({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=FD"}, bus_pid);
    if (address.empty()) {
        stop_child(bus_pid);
        gui_testing::bus_problem_slot() = "dbus-daemon did not start (is it installed?)";
        // Somewhere no bus listens, rather than the desktop's.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch + "/no-bus").c_str(), 1);
        return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    gui_testing::bus_problem_slot().clear();
}

void isolate_mounts() {
    if (geteuid() != 0) {
        gui_testing::mount_problem_slot() = "not running as root";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        gui_testing::mount_problem_slot() = std::string("no private mount namespace: ") + std::strerror(errno);
}

extern "C" void on_overrun(int) {
    const char message[] = "\nThe test ran longer than 60 s: aborted.\n";
    [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
    if (xvfb_pid > 0)
        kill(xvfb_pid, SIGTERM);
    if (bus_pid > 0)
        kill(bus_pid, SIGTERM);
    abort();
}

// Ends a hanging test loudly instead of leaving it to the outer timeout.
class watchdog : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { alarm(60); }
    void OnTestEnd(const testing::TestInfo&) override { alarm(0); }
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // Before any thread starts: a namespace can only be left by a single-threaded process.
    isolate_mounts();
    const std::string number = start_xvfb();
    if (number.empty()) {
        stop_xvfb();
        std::fprintf(stderr, "Xvfb did not start (is it installed?)\n");
        return 1;
    }
    gui_testing::display_slot() = ":" + number;
    // GTK+ keeps the data and config folders it saw first: one pair for the
    // whole run, not under the first test's HOME, which goes away.
    char scratch[] = "/tmp/xklipsa-gui-test-XXXXXX";
    if (mkdtemp(scratch)) {
        setenv("XKLIPSA_TEST_SCRATCH", scratch, 1);
        setenv("XDG_DATA_HOME", (std::string(scratch) + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (std::string(scratch) + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (std::string(scratch) + "/cache").c_str(), 1);
        start_session_bus(scratch);
    }
    setenv("DISPLAY", gui_testing::display_slot().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GIO_USE_VFS", "local", 1);
    gtk_disable_setlocale();
    if (!gtk_init_check(&argc, &argv)) {
        stop_xvfb();
        stop_child(bus_pid);
        std::fprintf(stderr, "cannot open the display %s\n", gui_testing::display_slot().c_str());
        return 1;
    }
    signal(SIGALRM, on_overrun);
    testing::UnitTest::GetInstance()->listeners().Append(new watchdog);
    const int result = RUN_ALL_TESTS();
    stop_xvfb();
    stop_child(bus_pid);
    if (const char* scratch_dir = std::getenv("XKLIPSA_TEST_SCRATCH"))
        [[maybe_unused]] const int removed = std::system(("rm -rf '" + std::string(scratch_dir) + "'").c_str());
    return result;
}
