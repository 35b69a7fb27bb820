// The window tests run on Qt's offscreen platform with one QApplication. Qt
// wants a private runtime folder; without one of the caller's, the tests use
// a fresh one of their own and remove it at the end.
#include "app/tarvo_app.h"

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::string runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-runtime-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) { // mode 0700
            runtimeDir = made;
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtimeDir));
        }
    }
    QuietOffscreenSizeNotes();
    int status = 0;
    {
        QApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    if (!runtimeDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir, ignored);
    }
    return status;
}
