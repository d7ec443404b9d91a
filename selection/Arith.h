#pragma once

// The arithmetic rules of the selection fields, written once.
//
// Integer fields are I32, float fields F32. Both read as double, so every expression is
// evaluated in double precision with integers converted exactly, and comparisons between
// integer and float fields compare exact values. Storing back needs the rule for the
// target: an F32 takes a double rounded to the nearest float; an I32 refuses a double and
// takes only Trunc(...), so no handler can truncate or round by accident.

#include <cmath>
#include <cstdint>
#include <limits>

namespace sel {

// Truncation toward zero. C++ leaves a float-to-int conversion outside the 32-bit range
// undefined; here it saturates to INT32_MIN / INT32_MAX, and NaN gives 0.
constexpr int32_t Trunc(double v) {
    if (v != v)
        return 0;
    if (v >= 2147483648.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483649.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Rounds to the nearest float. A finite value beyond the float range (undefined in C++)
// saturates to the largest finite float of its sign.
constexpr float ToFloat(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax)
        return std::numeric_limits<float>::max();
    if (v < -kMax)
        return -std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

class I32 {
public:
    constexpr I32() = default;
    constexpr I32(int32_t v) : v_(v) {}
    I32& operator=(int32_t v) {
        v_ = v;
        return *this;
    }
    I32& operator=(double) = delete; // use Trunc
    I32& operator=(float) = delete;
    constexpr operator double() const { return v_; }
    constexpr int32_t Value() const { return v_; }

private:
    int32_t v_ = 0;
};

class F32 {
public:
    constexpr F32() = default;
    constexpr F32(double v) : v_(ToFloat(v)) {}
    F32& operator=(double v) {
        v_ = ToFloat(v);
        return *this;
    }
    constexpr operator double() const { return v_; }
    constexpr float Value() const { return v_; }

private:
    float v_ = 0.0f;
};

} // namespace sel
