#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vantrel/scaling.hpp"

namespace vantrel {

void Scaler::fit_transform(std::vector<double>& values) {
    fit(values);
    transform(values);
}

namespace {

// log1p of the finite values above -1, in input order: the values a logarithmic scaler fits on.
std::vector<double> log1p_of_finite(const std::vector<double>& values) {
    std::vector<double> mapped;
    mapped.reserve(values.size());
    for (const double x : values) {
        if (std::isfinite(x) && x > -1.0) {
            mapped.push_back(std::log1p(x));
        }
    }
    return mapped;
}

// State shared by every kind: the fitted statistics, the clip range and the kind.
class BaseScaler : public Scaler {
public:
    BaseScaler(ScalerKind kind_, std::optional<std::pair<double, double>> clip_)
        : clip(clip_), kind(kind_) {}

    ScalerParams params() const override {
        ScalerParams p;
        p.kind = kind;
        p.stats = stats;
        if (clip) {
            p.clip_lo = clip->first;
            p.clip_hi = clip->second;
        }
        return p;
    }

protected:
    // Applies `scale` to every finite element, then the clip range unless it is inverted.
    template <class Scale> void transform_finite(std::vector<double>& values, Scale scale) const {
        const bool clipping = clip && !(clip->first > clip->second);
        const double lo = clipping ? clip->first : 0.0;
        const double hi = clipping ? clip->second : 0.0;
        for (double& x : values) {
            if (!std::isfinite(x)) {
                continue;
            }
            const double y = scale(x);
            x = clipping ? std::min(std::max(y, lo), hi) : y;
        }
    }

    template <class Unscale>
    static void inverse_finite(std::vector<double>& values, Unscale unscale) {
        for (double& y : values) {
            if (std::isfinite(y)) {
                y = unscale(y);
            }
        }
    }

    ColumnStats stats;
    std::optional<std::pair<double, double>> clip;
    ScalerKind kind;
};

class IdentityScaler final : public BaseScaler {
public:
    using BaseScaler::BaseScaler;
    ~IdentityScaler() override = default;
    void fit(const std::vector<double>& values) override { stats = compute_column_stats(values); }
    void transform(std::vector<double>& values) const override {
        transform_finite(values, [](double x) { return x; });
    }
    void inverse_transform(std::vector<double>&) const override {}
};

class StandardScalerImpl final : public BaseScaler {
public:
    using BaseScaler::BaseScaler;
    ~StandardScalerImpl() override = default;
    void fit(const std::vector<double>& values) override { stats = compute_column_stats(values); }
    void transform(std::vector<double>& values) const override {
        const double mean = stats.mean;
        const double s = guarded_spread(stats.std);
        transform_finite(values, [=](double x) { return (x - mean) / s; });
    }
    void inverse_transform(std::vector<double>& values) const override {
        const double mean = stats.mean;
        const double s = guarded_spread(stats.std);
        inverse_finite(values, [=](double y) { return y * s + mean; });
    }
};

class ZeroStandardScalerImpl final : public BaseScaler {
public:
    using BaseScaler::BaseScaler;
    ~ZeroStandardScalerImpl() override = default;
    void fit(const std::vector<double>& values) override { stats = compute_column_stats(values); }
    void transform(std::vector<double>& values) const override {
        const double s = guarded_spread(stats.std);
        transform_finite(values, [=](double x) { return x / s; });
    }
    void inverse_transform(std::vector<double>& values) const override {
        const double s = guarded_spread(stats.std);
        inverse_finite(values, [=](double y) { return y * s; });
    }
};

class LogStandardScalerImpl final : public BaseScaler {
public:
    using BaseScaler::BaseScaler;
    ~LogStandardScalerImpl() override = default;

    // The statistics describe log1p of the finite values above -1; the rest have no logarithm.
    void fit(const std::vector<double>& values) override {
        stats = compute_column_stats(log1p_of_finite(values));
    }

    // Values at or below -1 keep their raw value and are not clipped.
    void transform(std::vector<double>& values) const override {
        const bool clipping = clip && !(clip->first > clip->second);
        const double lo = clipping ? clip->first : 0.0;
        const double hi = clipping ? clip->second : 0.0;
        const double mean = stats.mean;
        const double s = guarded_spread(stats.std);
        for (double& x : values) {
            if (!std::isfinite(x) || x <= -1.0) {
                continue;
            }
            const double y = (std::log1p(x) - mean) / s;
            x = clipping ? std::min(std::max(y, lo), hi) : y;
        }
    }

    void inverse_transform(std::vector<double>& values) const override {
        const double mean = stats.mean;
        const double s = guarded_spread(stats.std);
        inverse_finite(values, [=](double y) { return std::expm1(y * s + mean); });
    }
};

class MinMaxScalerImpl final : public BaseScaler {
public:
    using BaseScaler::BaseScaler;
    ~MinMaxScalerImpl() override = default;
    void fit(const std::vector<double>& values) override { stats = compute_column_stats(values); }
    void transform(std::vector<double>& values) const override {
        const double lo = stats.min;
        const double s = guarded_spread(stats.max - stats.min);
        transform_finite(values, [=](double x) { return (x - lo) / s; });
    }
    void inverse_transform(std::vector<double>& values) const override {
        const double lo = stats.min;
        const double s = guarded_spread(stats.max - stats.min);
        inverse_finite(values, [=](double y) { return y * s + lo; });
    }
};

class RobustScalerImpl final : public BaseScaler {
public:
    using BaseScaler::BaseScaler;
    ~RobustScalerImpl() override = default;
    void fit(const std::vector<double>& values) override { stats = compute_column_stats(values); }
    void transform(std::vector<double>& values) const override {
        const double median = stats.median;
        const double s = guarded_spread(stats.iqr);
        transform_finite(values, [=](double x) { return (x - median) / s; });
    }
    void inverse_transform(std::vector<double>& values) const override {
        const double median = stats.median;
        const double s = guarded_spread(stats.iqr);
        inverse_finite(values, [=](double y) { return y * s + median; });
    }
};

} // namespace

std::unique_ptr<Scaler> make_scaler(ScalerKind kind,
                                    std::optional<std::pair<double, double>> clip) {
    switch (kind) {
    case ScalerKind::None:
        return std::make_unique<IdentityScaler>(kind, clip);
    case ScalerKind::Standard:
        return std::make_unique<StandardScalerImpl>(kind, clip);
    case ScalerKind::ZeroStandard:
        return std::make_unique<ZeroStandardScalerImpl>(kind, clip);
    case ScalerKind::LogStandard:
        return std::make_unique<LogStandardScalerImpl>(kind, clip);
    case ScalerKind::MinMax:
        return std::make_unique<MinMaxScalerImpl>(kind, clip);
    case ScalerKind::Robust:
        return std::make_unique<RobustScalerImpl>(kind, clip);
    }
    throw std::invalid_argument("Unknown ScalerKind");
}

std::vector<ScalerParams> fit_scaler_params(ScalerKind kind,
                                            const std::vector<std::vector<double>>& columns) {
    switch (kind) {
    case ScalerKind::None:
    case ScalerKind::Standard:
    case ScalerKind::ZeroStandard:
    case ScalerKind::LogStandard:
    case ScalerKind::MinMax:
    case ScalerKind::Robust:
        break;
    default:
        throw std::invalid_argument("Unknown ScalerKind");
    }
    std::vector<std::vector<double>> mapped;
    std::vector<const std::vector<double>*> fitted;
    fitted.reserve(columns.size());
    if (kind == ScalerKind::LogStandard) {
        mapped.reserve(columns.size());
        for (const std::vector<double>& column : columns) {
            fitted.push_back(&mapped.emplace_back(log1p_of_finite(column)));
        }
    } else {
        for (const std::vector<double>& column : columns) {
            fitted.push_back(&column);
        }
    }
    const std::vector<ColumnStats> stats = compute_columns_stats(fitted);
    std::vector<ScalerParams> params(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        params[i].kind = kind;
        params[i].stats = stats[i];
    }
    return params;
}

} // namespace vantrel
