// TargetOrder: permutation and refinement passes of the visit sequence.
#include "TargetOrder.h"

#include <utility>

#include "CFillRandom.h"

int64_t VisitSequenceLength(int64_t n)
{
    int64_t total = 0;
    for (int64_t m = n; m > 0; m = (3 * m) / 4)
        total += m;
    return total;
}

void OrderTargets(std::vector<GridPoint>& targets, CFillRandom& random)
{
    const std::size_t n = targets.size();
    // Every position swaps with one drawn from the whole list, itself and the
    // positions before it included; the visit order depends on exactly this.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = random.Below(static_cast<uint32_t>(n));
        std::swap(targets[i], targets[j]);
    }
    targets.reserve(static_cast<std::size_t>(VisitSequenceLength(static_cast<int64_t>(n))));
    for (std::size_t m = (3 * n) / 4; m > 0; m = (3 * m) / 4)
        for (std::size_t k = 0; k < m; ++k)
            targets.push_back(targets[k]);
}
