// The values are 64-bit Montgomery-form limbs (R = 2^256) written as
// numbers: the same text whatever machine or field code computes them.
#include "Sm2BaseTableSource.h"

#include <cinttypes>

namespace smalgo {

namespace {

void WriteFe(FILE* out, const Fe& a)
{
    fprintf(out, "{{0x%016" PRIx64 "u, 0x%016" PRIx64 "u, 0x%016" PRIx64 "u, 0x%016" PRIx64 "u}}", a.v[0], a.v[1],
            a.v[2], a.v[3]);
}

void WriteTable(FILE* out, const char* name, const char* size, const Aff* table, int count)
{
    // cache-line aligned: a constant-time row read touches whole lines
    fprintf(out, "alignas(64) const Aff %s[%s] = {\n", name, size);
    for (int i = 0; i < count; ++i) {
        const Aff& p = table[i];
        fprintf(out, "    {");
        WriteFe(out, p.x);
        fprintf(out, ", ");
        WriteFe(out, p.y);
        fprintf(out, "},\n");
    }
    fprintf(out, "};\n\n");
}

}  // namespace

bool WriteSm2BaseTableSource(FILE* out, const Aff* base, const Aff* odd)
{
    fprintf(out, "// Written by smalgo_base_table_gen (build target smalgo_regenerate_base_table);\n"
                 "// do not edit. Sm2BaseTableTest checks that it is what the generator writes.\n");
    fprintf(out, "#include \"Sm2BaseTable.h\"\n\nnamespace smalgo {\n\n");
    WriteTable(out, "kSm2BaseTable", "kBaseWindows * kBaseEntries", base, kBaseWindows * kBaseEntries);
    WriteTable(out, "kSm2OddTable", "kOddEntries", odd, kOddEntries);
    fprintf(out, "}  // namespace smalgo\n");
    return ferror(out) == 0;
}

}  // namespace smalgo
