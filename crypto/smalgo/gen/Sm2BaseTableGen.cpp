// Writes the standard curve's generator tables as the C++ source of
// constant data checked in beside the library, so that no process computes
// them on its first signature or handshake.
#include "Sm2BaseTableSource.h"
#include "Sm2Curve.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace smalgo;

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    Curve c;
    CurveOfParameters(StandardParameters(), c);
    std::vector<Aff> base(kBaseWindows * kBaseEntries), odd(kOddEntries);
    BuildBaseTable(base.data(), c);
    BuildOddTable(odd.data(), c);

    // written aside and renamed, so that a failed run leaves no half table
    const std::string path = argv[1], part = path + ".part";
    FILE* out = fopen(part.c_str(), "w");
    if (out == nullptr) {
        perror(part.c_str());
        return 1;
    }
    bool ok = WriteSm2BaseTableSource(out, base.data(), odd.data());
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        remove(part.c_str());
        return 1;
    }
    return 0;
}
