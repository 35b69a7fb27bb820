/*
 * Takes a subcommand from its arguments to an exit code. The arguments are parsed first, then help
 * and the pkexec refusal are dealt with, and only then is the platform made and the matching
 * command run.
 */
#include "cli/cli_main.h"

#include "cli/cli_options.h"
#include "cli/format_command.h"
#include "cli/health_command.h"
#include "cli/list_command.h"
#include "platform/linux/pkexec_start.h"
#include "platform/platform.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace cli {

bool StartedThroughPkexec() {
    return linuxbackend::StartedThroughPkexec();
}

int RunSubcommand(const Program& program, const std::vector<std::string>& arguments) {
    Invocation invocation;
    std::string error;
    if (!ParseInvocation(arguments, &invocation, &error)) {
        std::cerr << program.name << ": " << error << "\n" << SubcommandUsage(program.usage);
        return kExitUsage;
    }
    if (invocation.command == Command::Help) {
        std::cout << SubcommandUsage(program.usage);
        return kExitDone;
    }
    // arguments[0] can be read here because ParseInvocation fails on an empty list.
    if (program.refuseUnderPkexec && StartedThroughPkexec()) {
        std::cerr << program.name << ": " << arguments[0] << " runs from a terminal (sudo "
                  << program.name << " " << arguments[0] << " ...); pkexec is for the window\n";
        return kExitUsage;
    }
    const std::shared_ptr<platform::Platform> system = program.makePlatform();
    if (!system) {
        return kExitFailed;
    }
    if (invocation.command == Command::List) {
        return RunList(invocation.list, system, std::cout);
    }
    if (invocation.command == Command::Health) {
        return RunHealth(invocation.health, program.name, std::cout, std::cerr);
    }
    // The two terminal tests are separate because stdin answers the confirmation while stderr
    // carries the progress bar, and either may be redirected alone.
    Console console{
        std::cout,   std::cerr, std::cin, ::isatty(STDIN_FILENO) == 1, ::isatty(STDERR_FILENO) == 1,
        program.name};
    return RunFormat(invocation.format, console);
}

} // namespace cli
