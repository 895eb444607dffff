#pragma once

namespace corvale::cli {

// Runs the corvale program and returns its exit status; never throws.
int run(int argc, char** argv);

}  // namespace corvale::cli
