// Writes the standard curve's generator tables as a C++ source of constant
// data, so that no process computes them on its first signature or
// handshake. Run by the build; the values are 64-bit Montgomery-form limbs
// (R = 2^256), written as numbers: the same whatever machine runs it.
#include "Ec.h"
#include "Sm2Curve.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

using namespace smalgo;

namespace {

void WriteFe(FILE* out, const Fe& a)
{
    fprintf(out, "{{0x%016" PRIx64 "u, 0x%016" PRIx64 "u, 0x%016" PRIx64 "u, 0x%016" PRIx64 "u}}", a.v[0], a.v[1],
            a.v[2], a.v[3]);
}

void WriteTable(FILE* out, const char* name, const char* size, const std::vector<Aff>& table)
{
    // cache-line aligned: a constant-time row read touches whole lines
    fprintf(out, "alignas(64) const Aff %s[%s] = {\n", name, size);
    for (const Aff& p : table) {
        fprintf(out, "    {");
        WriteFe(out, p.x);
        fprintf(out, ", ");
        WriteFe(out, p.y);
        fprintf(out, "},\n");
    }
    fprintf(out, "};\n\n");
}

}  // namespace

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
    fprintf(out, "// Generated at build time by Sm2BaseTableGen; do not edit.\n");
    fprintf(out, "#include \"Sm2BaseTable.h\"\n\nnamespace smalgo {\n\n");
    WriteTable(out, "kSm2BaseTable", "kBaseWindows * kBaseEntries", base);
    WriteTable(out, "kSm2OddTable", "kOddEntries", odd);
    fprintf(out, "}  // namespace smalgo\n");
    bool ok = ferror(out) == 0;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        remove(part.c_str());
        return 1;
    }
    return 0;
}
