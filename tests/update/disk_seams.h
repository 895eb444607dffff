#pragma once

#include <functional>
#include <string>

namespace corvale::update {

// Sets the call that the test executable's renameat2 (durability_test.cpp) makes, with the
// call's flags, before it passes the call on; an empty one makes none. Any thread.
void set_before_renameat2(std::function<void(unsigned flags)> call);

// Sets the call that the test executable's renameat2 makes, with the call's flags, once the call
// it passed on has succeeded; an empty one makes none. Any thread.
void set_after_renameat2(std::function<void(unsigned flags)> call);

// Sets the call that the test executable's fsync makes, with the path of the file or folder to
// be flushed, before it passes the call on; an empty one makes none. Any thread.
void set_before_fsync(std::function<void(const std::string& path)> call);

}  // namespace corvale::update
