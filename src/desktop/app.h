#pragma once

namespace corvale::desktop {

// Opens the facade, then the window, and serves the page's calls until the application quits;
// a failure to start ends the process with status 101 and a report on standard error. Main thread.
void main();

}  // namespace corvale::desktop
