#pragma once
// The program's start-up sequence, from the command line to serving.

namespace startup {

// Runs the server: parses the command line, prepares the settings and the socket
// folder, prints the banner, listens on 127.0.0.1:8080 and serves for ever.
// Returns only to end the process: 0 after the help, 2 after a command-line error,
// 1 after a fatal start-up error (reported on standard error as "Error: " + diagnostic).
int run(int argc, char** argv);

} // namespace startup
