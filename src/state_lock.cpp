#include "state_lock.h"

std::mutex state_lock;
std::condition_variable state_changed;
std::condition_variable queue_changed;
