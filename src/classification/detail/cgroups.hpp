// The bisection of k behind clustering into c groups, apart from the graph so that it can be
// driven by any table of cluster counts per k.
#pragma once

namespace vek::detail::knn {

// Bisects k in [1, kmax] for at least c clusters: clusterFor(k) clusters the graph for k and
// returns the count. Each step clusters for lo and then for hi; a count at lo below the one at hi
// moves hi below the midpoint, anything else moves lo above it. The counts are expected to fall as
// k grows, but a local rise must not make the loop run away: while hi >= lo the midpoint lies in
// [lo, hi], so every step narrows the range and k stays in [1, kmax], and the loop also ends once
// hi falls below lo. Where the loop without that last stop ends, it never clusters past that
// point, so the result is the same. Returns the count of the last step (at lo when hi moved, at hi
// otherwise); the graph is left clustered for the last hi. kmax >= 2.
template <typename F>
int bisectK(int kmax, int c, F &&clusterFor) {
    int lo = 1, hi = kmax;
    int mid = static_cast<int>((static_cast<long long>(kmax) + 1) / 2);
    for (;;) {
        const int nlo = clusterFor(lo);
        const int nhi = clusterFor(hi);
        int n;
        if (nlo < nhi) {
            hi = mid - 1;
            mid = static_cast<int>((static_cast<long long>(hi) + lo) / 2);
            n = nlo;
            if (c <= nlo || hi == lo) return n;
        } else {
            lo = mid + 1;
            mid = static_cast<int>((static_cast<long long>(lo) + hi) / 2);
            n = nhi;
            if (lo == hi || c <= nhi) return n;
        }
        if (hi < lo) return n;
    }
}

} // namespace vek::detail::knn
