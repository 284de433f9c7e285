// The service's command line: --version/-v/-V, -d, -c and -p <port>.
#ifndef RUNTIME_COMMANDLINE_H
#define RUNTIME_COMMANDLINE_H

struct CServiceArgs {
    bool printVersion = false;  // print the version and end
    bool cleanCapture = false;  // remove the capture rules and end
    bool daemon = false;
    int port = 0;               // capture port, 0: the filter's default
};

// Reads argv left to right; the first of --version/-v/-V/-c ends reading.
// "-p" as the last argument prints "Arg Invalid! : 1" and ends reading.
CServiceArgs ParseServiceArgs(int argc, char** argv);

#endif
