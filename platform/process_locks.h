#pragma once
// The two process-wide locks, created during static initialisation and
// destroyed at process exit. Each is held only for the one operation named and
// released on every path out of it (take them with std::lock_guard).

#include <mutex>

// One volume release at a time: the exclusive open and dismount of a volume.
extern std::mutex g_volumeLock;
// Rebuilding the USB topology tree from the system.
extern std::mutex g_usbTreeLock;
