// Test programs of the graphical front end: an Xvfb of their own, a private
// mount namespace for read-only folders, and a time limit on every test.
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
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace gui_testing

namespace {

pid_t xvfb_pid = -1;

void stop_xvfb() {
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        waitpid(xvfb_pid, nullptr, 0);
        xvfb_pid = -1;
    }
}

// Returns the display number Xvfb reports, or an empty text.
std::string start_xvfb() {
    int report[2];
    if (pipe(report) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(report[0]);
        const std::string fd = std::to_string(report[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(report[1]);
    xvfb_pid = pid;
    std::string number;
    for (;;) {
        pollfd watch{report[0], POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0)
            break;
        char c;
        if (read(report[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(report[0]);
    return number;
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
    }
    setenv("DISPLAY", gui_testing::display_slot().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GIO_USE_VFS", "local", 1);
    gtk_disable_setlocale();
    if (!gtk_init_check(&argc, &argv)) {
        stop_xvfb();
        std::fprintf(stderr, "cannot open the display %s\n", gui_testing::display_slot().c_str());
        return 1;
    }
    signal(SIGALRM, on_overrun);
    testing::UnitTest::GetInstance()->listeners().Append(new watchdog);
    const int result = RUN_ALL_TESTS();
    stop_xvfb();
    if (const char* scratch_dir = std::getenv("XKLIPSA_TEST_SCRATCH"))
        [[maybe_unused]] const int removed = std::system(("rm -rf '" + std::string(scratch_dir) + "'").c_str());
    return result;
}
