#pragma once

#include <functional>

namespace corvale::update {

// Sets the call that the test executable's renameat2 (durability_test.cpp) makes, with the
// call's flags, before it passes the call on; an empty one makes none. Any thread.
void set_before_renameat2(std::function<void(unsigned flags)> call);

}  // namespace corvale::update
