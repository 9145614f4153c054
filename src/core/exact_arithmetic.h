// Included first by the sources that compute distances, pulls and weights:
// they must round as R does, one operation at a time, so that the model
// agrees bit for bit with the same arithmetic written in R. A fused
// multiply-add rounds once where R rounds twice; compilers fuse by default
// on processors that have the instruction.
#ifndef KELPVANE_EXACT_ARITHMETIC_H
#define KELPVANE_EXACT_ARITHMETIC_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
