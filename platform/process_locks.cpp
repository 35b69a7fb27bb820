#include "platform/process_locks.h"

std::mutex g_volumeLock;
std::mutex g_usbTreeLock;
