#pragma once
// The two process-wide locks, created during static initialisation and
// destroyed at process exit. Each is held only for the one operation named and
// released on every path out of it (take them with std::lock_guard).
//
// And what the calling thread last learnt of a named mutex it could not have.

#include <mutex>
#include <string>

// One volume release at a time: the exclusive open and dismount of a volume.
extern std::mutex g_volumeLock;
// Rebuilding the USB topology tree from the system.
extern std::mutex g_usbTreeLock;

// Why this thread's last OpenNamedMutex or CreateNamedMutex that failed was
// refused, naming where the mutex lives ("/run/lock/X.lock is a FIFO, not a
// regular file of ours"); empty when the system said nothing more than its
// error code. A system sets it when it refuses a named mutex; a caller clears
// it before asking for one.
std::string NamedMutexRefusal();
void SetNamedMutexRefusal(std::string text);
