// SM2 curve parameters, the caller's group record and the working curve.
#ifndef SMALGO_SM2CURVE_H
#define SMALGO_SM2CURVE_H

#include "Ec.h"

#include <smalgo.h>

namespace smalgo {

const SM13_ECCParameter_st& StandardParameters();

// Fills a group record from curve parameters.
void InitGroupRecord(const SM13_ECCParameter_st& param, SM13_EC_GROUP& group);

// The working curve of a group record: the built-in standard curve (with
// its base table) when the record is that curve's, else one built in
// scratch.
const Curve& CurveOfGroup(const SM13_EC_GROUP& group, Curve& scratch);

// The built-in standard curve, with its tables.
const Curve& Sm2StandardCurve();

// The Jacobian point of big-endian affine coordinates; false when they are
// not a point on the curve.
bool LoadPoint(const unsigned char* x, const unsigned char* y, const Curve& c, Jac& out);

// The working curve of a parameter record.
void CurveOfParameters(const SM13_ECCParameter_st& param, Curve& c);

// The working curve of a group record, without tables.
void CurveOfRecord(const SM13_EC_GROUP& group, Curve& c);

}  // namespace smalgo

#endif
