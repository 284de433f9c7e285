/*
 * Creates and frees a public key's table of multiples: a null key, a point off the standard curve
 * or failed allocation yields null, and the caller owns the result.
 */
#include "Sm2KeyTable.h"

#include "Sm2Curve.h"

#include <qg_export.h>

#include <new>

using namespace smalgo;

extern "C" {

QG_EXPORT SM2_KEY_TABLE* SM2_KEY_TABLE_New(const SM13_ECC_PUBLIC_KEY* pub)
{
    if (pub == nullptr) return nullptr;
    const Curve& c = Sm2StandardCurve();
    Jac p;
    if (!LoadPoint(pub->Qx, pub->Qy, c, p)) return nullptr;
    auto* table = new (std::nothrow) SM2_KEY_TABLE;
    if (table == nullptr) return nullptr;
    BuildKeyTable(table->comb, p, c);
    return table;
}

QG_EXPORT void SM2_KEY_TABLE_Free(SM2_KEY_TABLE* table) { delete table; }

}
