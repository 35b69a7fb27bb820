/*
 * Keeps the handle map under one mutex. Numbers count up from 0x1000 and are not reused after
 * removal, so looking up a closed handle gives null.
 */
#include "platform/linux/handles.h"

#include <unistd.h>

namespace linuxbackend {

platform::Handle HandleTable::Add(std::shared_ptr<OpenObject> object) {
    std::lock_guard lock(mutex_);
    const platform::Handle handle = next_++;
    objects_.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<OpenObject> HandleTable::Get(platform::Handle handle) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
}

std::shared_ptr<OpenObject> HandleTable::Remove(platform::Handle handle) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) {
        return nullptr;
    }
    // Moved out before the erase, so the object's destructor does not run under the mutex.
    auto object = std::move(found->second);
    objects_.erase(found);
    return object;
}

} // namespace linuxbackend
