/*
 * Hands the arguments to run and exits with its status.
 */
#include "cli/run.h"

int main(int argc, char** argv) {
    return corvale::cli::run(argc, argv);
}
