#pragma once
// A controller, hub or disk handle that is closed on every way out of the
// scope that opened it.

#include "platform/platform.h"

#include <string_view>

class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(platform::Handle handle) : handle_(handle) {}
    ScopedHandle(std::string_view path, const platform::OpenOptions& options)
        : handle_(platform::Current().storage().Open(path, options)) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    platform::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::kNullHandle; }
    void Reset() {
        if (handle_ != platform::kNullHandle) {
            platform::Current().storage().Close(handle_);
            handle_ = platform::kNullHandle;
        }
    }

private:
    platform::Handle handle_ = platform::kNullHandle;
};

// How controllers and hubs are opened: write access, shared for writing.
inline platform::OpenOptions UsbDriverOpenOptions() {
    platform::OpenOptions options;
    options.read = false;
    options.write = true;
    options.shareRead = false;
    options.shareWrite = true;
    return options;
}
