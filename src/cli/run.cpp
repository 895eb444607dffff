#include "cli/run.h"

#include <cstdio>

namespace corvale::cli {

int run(int, char**) {
    std::fputs("corvale: no subcommands yet\n", stderr);
    return 2;
}

}  // namespace corvale::cli
