// The window under a real window manager: a private Xvfb display with openbox
// on it, and the dialog shown through Qt's xcb platform. From the first frame
// painted on, the client area is the dialog's fixed size (the face picture's
// size less the frame openbox puts around it), the outer size is the face's
// size, and neither changes when the window is moved. A screenshot of the
// framed window is saved beside the other tests' pictures.
//
// Without Xvfb or openbox the test is skipped with one line saying so.
#include "app/tarvo_dlg.h"
#include "fake_platform.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// Sizes print as "W×H" in failures.
void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << "x" << size.height();
}

namespace {

using namespace std::chrono_literals;

// The face picture's size: the window's outer size.
constexpr QSize kOuterSize(402, 386);

// The full path of a program found on PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// argv and the environment with `added` set, ready for execve: built before
// fork, so that the child of this threaded process only calls exec.
struct ExecArgs {
    ExecArgs(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& added) {
        strings = argv;
        const std::size_t argc = strings.size();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool replaced = false;
            for (const auto& [name, value] : added) {
                replaced = replaced || text.rfind(name + "=", 0) == 0;
            }
            if (!replaced) {
                strings.push_back(text);
            }
        }
        for (const auto& [name, value] : added) {
            strings.push_back(name + "=" + value);
        }
        for (std::size_t i = 0; i < strings.size(); ++i) {
            (i < argc ? args : environment).push_back(strings[i].data());
        }
        args.push_back(nullptr);
        environment.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<char*> args;
    std::vector<char*> environment;
};

// A program started by the test, ended (SIGTERM, then SIGKILL) and waited for
// on every way out; it also dies with the test process should that die first.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts argv with `environment` added; `keepFd` (if >= 0) stays open in the
    // child. False when it could not be started.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment,
               int keepFd = -1) {
        ExecArgs exec(argv, environment);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            if (keepFd >= 0) {
                ::fcntl(keepFd, F_SETFD, 0);
            }
            ::execve(exec.args[0], exec.args.data(), exec.environment.data());
            ::_exit(127);
        }
        return true;
    }

    bool Running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            ::usleep(20 * 1000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end and gives what it printed; nullopt when it could
// not be run or failed.
std::optional<std::string> Output(const std::vector<std::string>& argv,
                                  const std::string& display) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    ExecArgs exec(argv, {{"DISPLAY", display}});
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::execve(exec.args[0], exec.args.data(), exec.environment.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

// A private X display with a window manager on it, for the whole test run.
struct ManagedDisplay {
    Child server;
    Child windowManager;
    std::string display; // ":N"
    std::string xwininfo;
    std::string skipped; // why there is none
    std::string failed;  // why it could not be started

    void Start() {
        const std::string xvfb = FindProgram("Xvfb");
        const std::string openbox = FindProgram("openbox");
        if (xvfb.empty() || openbox.empty()) {
            skipped = "no window manager to try the window under: Xvfb or openbox is not installed";
            return;
        }
        xwininfo = FindProgram("xwininfo");
        const std::string xprop = FindProgram("xprop");
        if (xwininfo.empty() || xprop.empty()) {
            failed = "xwininfo and xprop (x11-utils) are not installed";
            return;
        }
        // Xvfb picks a free display number and writes it to the pipe.
        int numberPipe[2];
        if (::pipe2(numberPipe, O_CLOEXEC) != 0) {
            failed = "no pipe for Xvfb's display number";
            return;
        }
        const bool started = server.Start({xvfb, "-displayfd", std::to_string(numberPipe[1]),
                                           "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                          {}, numberPipe[1]);
        ::close(numberPipe[1]);
        std::string number;
        if (started) {
            pollfd ready{numberPipe[0], POLLIN, 0};
            char c = 0;
            while (::poll(&ready, 1, 10000) == 1 && ::read(numberPipe[0], &c, 1) == 1 &&
                   c != '\n') {
                number += c;
            }
        }
        ::close(numberPipe[0]);
        if (number.empty()) {
            failed = "Xvfb did not start";
            return;
        }
        display = ":" + number;
        if (!windowManager.Start({openbox, "--sm-disable"}, {{"DISPLAY", display}})) {
            failed = "openbox could not be started";
            return;
        }
        // The window manager is there once it announces itself on the root window.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto root = Output({xprop, "-root", "_NET_SUPPORTING_WM_CHECK"}, display);
            if (root && root->find("window id #") != std::string::npos) {
                return;
            }
            if (!windowManager.Running()) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        failed = "openbox did not take the display";
    }
};

ManagedDisplay* g_display = nullptr;

// The size of an X window as the X server has it (xwininfo).
std::optional<QSize> XWindowSize(WId window) {
    const auto text =
        Output({g_display->xwininfo, "-id", std::to_string(window)}, g_display->display);
    if (!text) {
        return std::nullopt;
    }
    auto field = [&](const std::string& name) -> int {
        const auto at = text->find("  " + name + ": ");
        return at == std::string::npos ? -1 : std::atoi(text->c_str() + at + name.size() + 4);
    };
    const int width = field("Width");
    const int height = field("Height");
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return QSize(width, height);
}

// Records the dialog's size at each of its paints: what every frame drawn showed.
class PaintSizes : public QObject {
public:
    explicit PaintSizes(QWidget* watched) : watched_(watched) { watched->installEventFilter(this); }
    std::vector<QSize> sizes;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == watched_ && event->type() == QEvent::Paint) {
            sizes.push_back(watched_->size());
        }
        return false;
    }

private:
    QWidget* watched_;
};

bool ProcessUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

class UnderAWindowManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_display->skipped.empty()) {
            GTEST_SKIP() << g_display->skipped;
        }
        ASSERT_TRUE(g_display->failed.empty()) << g_display->failed;
        ASSERT_EQ(QGuiApplication::platformName(), QString("xcb"));
    }
};

TEST_F(UnderAWindowManager, TheClientAreaHasTheDialogsFixedSizeFromTheFirstFrameOn) {
    apptest::FakeMachine machine;
    CTarvoDlg dialog;
    PaintSizes painted(&dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 10000));
    // The window manager has framed the window once Qt knows the frame.
    ASSERT_TRUE(ProcessUntil([&] { return dialog.frameGeometry() != dialog.geometry(); }, 10s));
    QTest::qWait(500); // whatever the window manager still sends arrives
    ASSERT_FALSE(painted.sizes.empty());

    const QSize margins = dialog.frameGeometry().size() - dialog.geometry().size();
    const QSize client = kOuterSize - margins;
    EXPECT_GT(margins.height(), 0) << "openbox gave the window no title bar";
    // The dialog's fixed size is the face's size less the frame.
    EXPECT_EQ(dialog.minimumSize(), client);
    EXPECT_EQ(dialog.maximumSize(), client);

    auto checkNow = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(dialog.frameGeometry().size(), kOuterSize);
        EXPECT_EQ(dialog.size(), client);
        EXPECT_EQ(XWindowSize(dialog.winId()), std::optional<QSize>(client)) << "the X window";
    };
    checkNow("after the map");

    const QPoint before = dialog.pos();
    const QPoint target = before + QPoint(37, 23);
    dialog.move(target);
    EXPECT_TRUE(ProcessUntil([&] { return dialog.pos() == target; }, 10s)) << "not moved";
    QTest::qWait(500);
    checkNow("after a move");

    // Every frame painted, from the first, showed the client area at its size.
    for (std::size_t i = 0; i < painted.sizes.size(); ++i) {
        EXPECT_EQ(painted.sizes[i], client) << "paint " << i;
    }

    // The framed window as the screen shows it.
    const QRect frame = dialog.frameGeometry();
    const QImage shot = dialog.screen()
                            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                            .toImage();
    EXPECT_EQ(shot.size(), kOuterSize);
    const QString file = QDir(TARVO_APP_TEST_OUTPUT_DIR).filePath("window-framed.png");
    EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ManagedDisplay managed;
    g_display = &managed;
    managed.Start();
    if (managed.skipped.empty() && managed.failed.empty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", QByteArray::fromStdString(managed.display));
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen"); // the test reports why
    }
    // Qt wants a private runtime folder.
    std::string runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-runtime-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) {
            runtimeDir = made;
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtimeDir));
        }
    }
    int status = 0;
    {
        QApplication application(argc, argv);
        status = RUN_ALL_TESTS();
    }
    managed.windowManager.Stop();
    managed.server.Stop();
    if (!runtimeDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir, ignored);
    }
    return status;
}
