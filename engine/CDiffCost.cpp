// CDiffCost: the per-channel cost table, evaluated once in double precision.
#include "CDiffCost.h"

#include <cmath>

void CDiffCost::Build(int32_t* table)
{
    // 74.05135510263715 = 1 + (1 / 0.117)^2, the value of 1 + x^2 at d = -256,
    // so that entry comes out at exactly 65536.
    const double scale = std::log(74.05135510263715);
    for (int d = kLowest; d <= kHighest; ++d) {
        const double x = d * 0.00390625 / 0.117;
        // The cast truncates toward zero, as every conversion here does.
        table[d - kLowest] = static_cast<int32_t>(65536.0 * std::log(1.0 + x * x) / scale);
    }
}

const int32_t* CDiffCost::Table()
{
    struct Holder
    {
        int32_t values[kSize];
        Holder() { Build(values); }
    };
    static const Holder holder;
    return holder.values;
}
