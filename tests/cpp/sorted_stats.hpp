#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "vantrel/scaling.hpp"

namespace vantrel_test {

/// Statistics by the plain route: filter, sum in order, fully sort, interpolate.
inline vantrel::ColumnStats sorted_reference_stats(const std::vector<double>& values) {
    vantrel::ColumnStats s;
    std::vector<double> v;
    for (double x : values) {
        if (std::isfinite(x)) {
            v.push_back(x);
        }
    }
    s.n_samples = v.size();
    if (v.empty()) {
        return s;
    }
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) {
        sum += x;
    }
    s.mean = sum / n;
    // Sums that overflow on finite values are taken again over the values scaled by 2^-e, with
    // 2^e above the largest magnitude, and scaled back.
    const double largest = std::max(std::fabs(*std::min_element(v.begin(), v.end())),
                                    std::fabs(*std::max_element(v.begin(), v.end())));
    const int e = std::ilogb(largest) + 1;
    if (!std::isfinite(s.mean)) {
        double scaled = 0.0;
        for (double x : v) {
            scaled += std::ldexp(x, -e);
        }
        s.mean = std::ldexp(scaled / n, e);
    }
    double sq = 0.0;
    for (double x : v) {
        sq += (x - s.mean) * (x - s.mean);
    }
    s.std = std::sqrt(sq / n);
    if (!std::isfinite(sq)) {
        double scaled = 0.0;
        for (double x : v) {
            const double d = std::ldexp(x, -e) - std::ldexp(s.mean, -e);
            scaled += d * d;
        }
        s.std = std::ldexp(std::sqrt(scaled / n), e);
    }
    if (std::fabs(s.std) < 1e-12) {
        s.std = 1.0;
    }
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    auto quantile = [&](double p) {
        const double h = p * (n - 1);
        const auto i = static_cast<std::size_t>(h);
        const double lo = v[i];
        const double hi = v[std::min(i + 1, v.size() - 1)];
        const double f = h - static_cast<double>(i);
        const double q = f * (hi - lo) + lo;
        // Ends further apart than the largest double are weighted one by one.
        return std::isfinite(q) ? q : (1.0 - f) * lo + f * hi;
    };
    s.median = quantile(0.5);
    s.iqr = quantile(0.75) - quantile(0.25);
    if (std::fabs(s.iqr) < 1e-12) {
        s.iqr = 1.0;
    }
    return s;
}

} // namespace vantrel_test
