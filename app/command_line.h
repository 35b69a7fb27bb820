#pragma once
// What the command lines of tarvo and tarvo-sim share: parsing with Qt's
// QCommandLineParser, mistakes worded the same way in both programs, and the
// version text.

#include <QCommandLineParser>
#include <string>
#include <vector>

// "NAME VERSION", e.g. "tarvo 2.3".
std::string VersionText(const char* program);

// Parses the arguments after the program name with `parser` (which holds the
// options). false and a message on a mistake: an unknown option, an option
// without its value, an argument that is no option.
bool ParseArguments(QCommandLineParser& parser, const std::vector<std::string>& arguments,
                    std::string* error);
