/*
 * Hands control to the desktop program's main; the exit status is 0 when that returns.
 */
#include "desktop/app.h"

int main() {
    corvale::desktop::main();
}
