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
    double sq = 0.0;
    for (double x : v) {
        sq += (x - s.mean) * (x - s.mean);
    }
    s.std = std::sqrt(sq / n);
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
        return (h - static_cast<double>(i)) * (hi - lo) + lo;
    };
    s.median = quantile(0.5);
    s.iqr = quantile(0.75) - quantile(0.25);
    if (std::fabs(s.iqr) < 1e-12) {
        s.iqr = 1.0;
    }
    return s;
}

} // namespace vantrel_test
