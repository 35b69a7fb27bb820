#pragma once
// A mutex shared by name across processes and threads: an flock on
// <folder>/<name>.lock (released by the kernel when the holder dies) plus an
// in-process gate, so that two threads of one process exclude each other too.

#include "platform/system.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace sim {

// nullptr when the lock file cannot be opened (or, with mustExist, does not
// exist yet).
std::unique_ptr<platform::NamedMutex> OpenFileMutex(const std::filesystem::path& folder,
                                                    std::string_view name, bool mustExist);

} // namespace sim
