// A fresh process of our TLCP client that makes one handshake and exits,
// linked like a small program of the suite (the TLS layer and what it needs,
// no benchmark or peer code): "SUITE PORT PKI-DIRECTORY". Without arguments
// it only starts and exits, which measures the loading of its libraries.
#include <cstdlib>

#include "OurClient.h"

int main(int argc, char** argv) {
    if (argc == 1)
        return 0;
    const tlcpbench::SSuite* suite = argc == 4 ? tlcpbench::FirstSuite(atoi(argv[1])) : nullptr;
    return suite ? tlcpbench::FirstHandshakeOfProcess(*suite, atoi(argv[2]), argv[3]) : 2;
}
