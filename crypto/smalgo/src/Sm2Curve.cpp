// The built-in standard curve and the C interface to curve parameters.
#include "Sm2Curve.h"

#include "Sm2BaseTable.h"

#include <qg_export.h>

#include <cstring>
#include <type_traits>

namespace smalgo {

namespace {

const int kCustomCurveId = 7;

// Custom curve slots, written by SM2_Set_Custom_Paramter.
unsigned char g_p_256[32], g_a_256[32], g_b_256[32], g_Gx_256[32], g_Gy_256[32], g_Gn_256[32];

// Trivially destructible, so that it outlives every exit handler and
// thread still signing while the process exits. Its tables are constant
// data computed when the library was built: the first use only sets up the
// group record.
struct StandardCurve {
    SM13_EC_GROUP group;
    Curve curve;
    StandardCurve()
    {
        InitGroupRecord(StandardParameters(), group);
        CurveOfRecord(group, curve);
        curve.baseTable = kSm2BaseTable;
        curve.oddTable = kSm2OddTable;
    }
};
static_assert(std::is_trivially_destructible<StandardCurve>::value, "no destructor may run at exit");

const StandardCurve& Standard()
{
    static const StandardCurve s;
    return s;
}

}  // namespace

const Curve& CurveOfGroup(const SM13_EC_GROUP& group, Curve& scratch)
{
    const StandardCurve& s = Standard();
    if (memcmp(&group, &s.group, sizeof(group)) == 0) return s.curve;
    CurveOfRecord(group, scratch);
    return scratch;
}

const Curve& Sm2StandardCurve() { return Standard().curve; }

}  // namespace smalgo

using namespace smalgo;

extern "C" {

QG_EXPORT int SM2_Get_Paramter(SM13_ECCParameter_st* param, int curveId)
{
    if (param == nullptr) return 0;
    if (curveId == kCustomCurveId) {
        memcpy(param->p, g_p_256, 32);
        memcpy(param->a, g_a_256, 32);
        memcpy(param->b, g_b_256, 32);
        memcpy(param->Gx, g_Gx_256, 32);
        memcpy(param->Gy, g_Gy_256, 32);
        memcpy(param->Gn, g_Gn_256, 32);
    } else {
        *param = StandardParameters();
    }
    return 0;
}

QG_EXPORT int SM2_Set_Custom_Paramter(const unsigned char* p, const unsigned char* a, const unsigned char* b,
                                      const unsigned char* Gx, const unsigned char* Gy, const unsigned char* n)
{
    if (!p || !a || !b || !Gx || !Gy || !n) return -1;
    memcpy(g_p_256, p, 32);
    memcpy(g_a_256, a, 32);
    memcpy(g_b_256, b, 32);
    memcpy(g_Gx_256, Gx, 32);
    memcpy(g_Gy_256, Gy, 32);
    memcpy(g_Gn_256, n, 32);
    return 0;
}

QG_EXPORT void SM2_ECC_InitParameter(const SM13_ECCParameter_st* param, SM13_EC_GROUP* group)
{
    if (param == nullptr || group == nullptr) return;
    InitGroupRecord(*param, *group);
}

QG_EXPORT int SM2_POINT_is_on_curve(const SM13_ECCParameter_st* param, const SM13_ECC_PUBLIC_KEY* pub)
{
    if (param == nullptr || pub == nullptr) return 0;
    Curve c;
    CurveOfParameters(*param, c);
    Fe x, y;
    FeFromBytes(x, pub->Qx);
    FeFromBytes(y, pub->Qy);
    return OnCurve(x, y, c) ? 1 : 0;
}

}
