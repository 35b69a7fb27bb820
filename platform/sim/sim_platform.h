#pragma once
// The simulated machine as a platform: the views of machine.h plus the
// emulations of the other parts, and the script seams that tests and
// `tarvo-sim --run` use.

#include "platform/platform.h"
#include "platform/sim/bench.h"
#include "platform/sim/machine.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class SimPlatform : public platform::Platform {
public:
    // Builds the machine (creating missing images in the state folder).
    // nullptr and a message naming the file, the place and the problem when
    // the bench cannot be built; nothing is written then.
    static std::shared_ptr<SimPlatform> Create(const Bench& bench, const MachineOptions& options,
                                               std::string* error);
    virtual Machine& machine() = 0;
};

// Message boxes answered from a script: each Show takes the next answer (OK
// or Yes when none is queued, Cancel/No only when queued) and records the
// text. Thread-safe.
class ScriptedBoxes : public platform::MessageBoxes {
public:
    void QueueAnswer(platform::BoxAnswer answer);
    platform::BoxAnswer Show(std::string_view text, std::string_view caption,
                             platform::BoxButtons buttons) override;
    std::vector<std::string> Texts() const;

private:
    mutable std::mutex mutex_;
    std::deque<platform::BoxAnswer> answers_;
    std::vector<std::string> texts_;
};

} // namespace sim
