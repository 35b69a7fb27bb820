/*
 * Defines the two shared locks and keeps the refusal text per thread, so threads never overwrite
 * each other's.
 */
#include "platform/process_locks.h"

#include <utility>

std::mutex g_volumeLock;
std::mutex g_usbTreeLock;

namespace {

thread_local std::string t_namedMutexRefusal;

} // namespace

std::string NamedMutexRefusal() {
    return t_namedMutexRefusal;
}

void SetNamedMutexRefusal(std::string text) {
    t_namedMutexRefusal = std::move(text);
}
