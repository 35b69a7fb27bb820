#pragma once
// Whether the program was started through pkexec, and the line that refuses
// an option there.
//
// The polkit action lets a desktop session start the window as root after one
// authentication. What runs unattended (a scripted --run, which answers the
// format warning by itself) or writes a file at a path the caller names
// (--bench-out, a screenshot) is therefore refused when pkexec started the
// program; root in a terminal (sudo, a root shell) keeps every option.

#include <string>

namespace linuxbackend {

// pkexec sets PKEXEC_UID (the caller's user id) in the program's environment,
// which it builds itself: the caller cannot remove it.
bool StartedThroughPkexec();

// "tarvo: --run is not available when started through pkexec (…)": the message
// for `what` ("--run", "tarvo list"), naming how to run it instead.
std::string RefusedThroughPkexec(const std::string& program, const std::string& what);

} // namespace linuxbackend
