/*
 * Turns tarvo's arguments into a TarvoOptions and names the option that a start through pkexec may
 * not use. ParseTarvoOptions leaves the syntax to ParseArguments, collects the values in a local
 * struct and then checks which options go together. The caller's struct is written only after
 * every check has passed, so a failed parse leaves it as it was.
 */
#include "app/tarvo_options.h"

#include "app/command_line.h"

#include <QCommandLineParser>

bool ParseTarvoOptions(const std::vector<std::string>& arguments, TarvoOptions* options,
                       std::string* error) {
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption run(QStringLiteral("run"), {}, QStringLiteral("STEPS"));
    const QCommandLineOption diagnose(QStringLiteral("diagnose"), {});
    const QCommandLineOption benchOut(QStringLiteral("bench-out"), {}, QStringLiteral("FILE"));
    const QCommandLineOption keepSerials(QStringLiteral("keep-serials"), {});
    parser.addOptions({help, version, run, diagnose, benchOut, keepSerials});
    if (!ParseArguments(parser, arguments, error)) {
        return false;
    }
    TarvoOptions parsed;
    parsed.help = parser.isSet(help);
    parsed.version = parser.isSet(version);
    parsed.diagnose = parser.isSet(diagnose);
    parsed.keepSerials = parser.isSet(keepSerials);
    if (parser.isSet(run)) {
        parsed.run = parser.value(run).toStdString();
    }
    // `--bench-out=` counts as set although its value is empty; without the check it would become
    // an empty path.
    if (parser.isSet(benchOut)) {
        const std::string value = parser.value(benchOut).toStdString();
        if (value.empty()) {
            *error = "--bench-out needs a file";
            return false;
        }
        parsed.benchOut = value;
    }
    if (parsed.benchOut && !parsed.diagnose) {
        *error = "--bench-out goes with --diagnose";
        return false;
    }
    // benchOut has already been tied to --diagnose above, so --keep-serials needs both.
    if (parsed.keepSerials && !parsed.benchOut) {
        *error = "--keep-serials goes with --bench-out";
        return false;
    }
    if (parsed.run && parsed.diagnose) {
        *error = "--run and --diagnose do not go together";
        return false;
    }
    *options = std::move(parsed);
    return true;
}

std::string OptionRefusedThroughPkexec(const TarvoOptions& options) {
    // Tests presence, not content: `--run ""` is refused too. Parsed options never hold both run
    // and benchOut, because benchOut needs --diagnose and that excludes --run.
    if (options.run) {
        return "--run";
    }
    if (options.benchOut) {
        return "--bench-out";
    }
    return {};
}
