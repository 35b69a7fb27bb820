/*
 * Turns the command line into a SimOptions, finds the default image folder, looks for a display
 * and retitles the dialog. ParseSimOptions first has the arguments split, then checks the values
 * one option at a time, and last fills a missing state folder from DefaultStateDir. The first
 * mistake ends it with a message.
 */
#include "app/sim_options.h"

#include "app/command_line.h"
#include "app/tarvo_dlg.h"

#include <QCommandLineParser>
#include <cmath>
#include <cstdlib>
#include <system_error>

std::filesystem::path DefaultStateDir() {
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over: with the value "state" and HOME=/home/u the result
    // is /home/u/.local/state/tarvo-sim.
    if (stateHome != nullptr && *stateHome == '/') {
        return std::filesystem::path(stateHome) / "tarvo-sim";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "state" / "tarvo-sim";
    }
    return {};
}

bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error) {
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption bench(QStringLiteral("bench"), {}, QStringLiteral("FILE"));
    const QCommandLineOption state(QStringLiteral("state"), {}, QStringLiteral("DIR"));
    const QCommandLineOption timeScale(QStringLiteral("time-scale"), {}, QStringLiteral("F"));
    const QCommandLineOption run(QStringLiteral("run"), {}, QStringLiteral("STEPS"));
    parser.addOptions({help, version, bench, state, timeScale, run});
    if (!ParseArguments(parser, arguments, error)) {
        return false;
    }

    // Values gather in a local and reach *options at the very end, so a failed parse leaves the
    // caller's options untouched.
    SimOptions parsed;
    parsed.help = parser.isSet(help);
    parsed.version = parser.isSet(version);
    if (parser.isSet(bench)) {
        const std::string value = parser.value(bench).toStdString();
        if (value.empty()) {
            *error = "--bench needs a file";
            return false;
        }
        parsed.benchFile = value;
    }
    if (parser.isSet(state)) {
        const std::string value = parser.value(state).toStdString();
        if (value.empty()) {
            *error = "--state needs a folder";
            return false;
        }
        // Absolute from here on, so that a folder still to be made is made
        // where the user means, and messages name it in full.
        std::error_code ec;
        parsed.stateDir = std::filesystem::absolute(value, ec);
        if (ec) {
            *error = "--state: cannot tell where '" + value + "' is: " + ec.message();
            return false;
        }
    }
    if (parser.isSet(timeScale)) {
        const std::string value = parser.value(timeScale).toStdString();
        char* end = nullptr;
        const double scale = std::strtod(value.c_str(), &end);
        // strtod stops at the first character it cannot use, so "2x" leaves end short of the
        // string's end and is refused. An empty value needs its own test, because there end equals
        // both start and end of the string. strtod also accepts "inf" and "nan", which isfinite
        // turns away.
        if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(scale) ||
            scale < 0) {
            *error = "--time-scale needs a number of at least 0, not '" + value + "'";
            return false;
        }
        // 4294967295 ms is about 4.295e15 ns; times 2147 that is about 9.221e18, just below the
        // signed 64-bit limit of about 9.223e18, while 2148 would pass it.
        if (scale > kMaxTimeScale) {
            *error = "--time-scale makes the program's waits too long to count: at most 2147, "
                     "not '" +
                     value + "'";
            return false;
        }
        parsed.timeScale = scale;
    }
    if (parser.isSet(run)) {
        // An empty --run is kept as a present but empty string, unlike --bench and --state, which
        // refuse one.
        parsed.run = parser.value(run).toStdString();
    }
    if (parsed.stateDir.empty()) {
        parsed.stateDir = DefaultStateDir();
        // Help and version need no folder, so they succeed even with stateDir left empty.
        if (parsed.stateDir.empty() && !parsed.help && !parsed.version) {
            *error = "no folder for the disk images: set HOME or XDG_STATE_HOME, or give --state";
            return false;
        }
    }
    *options = std::move(parsed);
    return true;
}

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

void MarkAsSimulated(CTarvoDlg& dialog) {
    dialog.setWindowTitle(QString::fromLatin1(CTarvoDlg::kCaption) +
                          QStringLiteral(" (simulated machine)"));
}
