/*
 * Runs Qt's parser and turns the first mistake into a single message, looking for an unknown
 * option, then a missing value, then Qt's other errors, then a stray argument. *error is written
 * only when the result is false.
 */
#include "app/command_line.h"

#include <QStringList>

#ifndef TARVO_VERSION
#error "TARVO_VERSION is set by the build"
#endif

std::string VersionText(const char* program) {
    return std::string(program) + " " + TARVO_VERSION;
}

bool ParseArguments(QCommandLineParser& parser, const std::vector<std::string>& arguments,
                    std::string* error) {
    // Without this mode Qt would read -bench as a cluster of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Qt takes the first element for the program name and skips it, so a placeholder goes in
    // front.
    QStringList list{QStringLiteral("program")};
    for (const std::string& argument : arguments) {
        list.append(
            QString::fromLocal8Bit(argument.data(), static_cast<qsizetype>(argument.size())));
    }
    if (!parser.parse(list)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString& name = unknown.first();
            *error = "unknown option '" + std::string(name.size() == 1 ? "-" : "--") +
                     name.toStdString() + "'";
            return false;
        }
        // Qt's text for the other mistake it finds: "Missing value after '--bench'."
        const QString text = parser.errorText();
        const qsizetype open = text.indexOf(QLatin1Char('\''));
        const qsizetype close = text.lastIndexOf(QLatin1Char('\''));
        // Text of another shape falls through and is passed on as Qt worded it.
        if (text.startsWith(QLatin1String("Missing value after")) && open >= 0 && close > open) {
            *error =
                "option " + text.mid(open + 1, close - open - 1).toStdString() + " needs a value";
            return false;
        }
        *error = text.toStdString();
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = "unexpected argument '" + parser.positionalArguments().first().toStdString() + "'";
        return false;
    }
    return true;
}
