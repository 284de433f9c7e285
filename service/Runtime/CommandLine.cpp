/*
 * Turns argv into a CServiceArgs in one pass that starts after the program name; words it does not
 * know are skipped, and a later -p replaces an earlier one.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

CServiceArgs ParseServiceArgs(int argc, char** argv)
{
    CServiceArgs args;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--version") == 0 || strcmp(a, "-v") == 0 || strcmp(a, "-V") == 0) {
            args.printVersion = true;
            break;
        }
        if (strcmp(a, "-c") == 0) {
            args.cleanCapture = true;
            break;
        }
        if (strcmp(a, "-d") == 0) {
            args.daemon = true;
        } else if (strcmp(a, "-p") == 0) {
            if (i + 1 >= argc) {
                printf("Arg Invalid! : %d\n", argc - i);
                break;
            }
            // Text with no leading number gives 0, the same as no -p.
            args.port = static_cast<int>(strtol(argv[++i], nullptr, 10));
        }
    }
    return args;
}
