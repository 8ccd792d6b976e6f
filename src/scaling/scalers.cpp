/*
 * Builds scalers that fit column statistics and then map values through PreparedScaler formulas,
 * and fits parameters for many columns at once. make_scaler turns a runtime ScalerKind into a
 * KindScaler instantiated for that kind. transform and inverse_transform rebuild the
 * PreparedScaler from params() on every call, so they use whatever statistics the last fit left.
 * The batch fit_scaler_params overloads group columns by kind and pass them to
 * compute_columns_stats together. As in KindScaler::fit, LogStandard columns go through log1p
 * first.
 */
#include <cmath>
#include <stdexcept>

#include "vantrel/scaling.hpp"

namespace vantrel {

// fit sees the untouched values before transform overwrites them in place. In the other order, fit
// would run on already scaled data.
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
        // Drops NaN, the infinities and values at or below -1, where log1p gives -infinity or NaN.
        // For example, {-2, 0, e−1} becomes {0, 1}.
        if (std::isfinite(x) && x > -1.0) {
            mapped.push_back(std::log1p(x));
        }
    }
    return mapped;
}

// A scaler of kind K. Fitting differs only for LogStandard; scaling and unscaling go through the
// PreparedScaler formulas for K, with the kind fixed at compile time so the loops carry no switch.
template <ScalerKind K> class KindScaler final : public Scaler {
public:
    explicit KindScaler(std::optional<std::pair<double, double>> clip) : clip_(clip) {}

    // For LogStandard the statistics describe log1p of the finite values above -1; the rest have
    // no logarithm.
    void fit(const std::vector<double>& values) override {
        if constexpr (K == ScalerKind::LogStandard) {
            stats_ = compute_column_stats(log1p_of_finite(values));
        } else {
            stats_ = compute_column_stats(values);
        }
    }

    void transform(std::vector<double>& values) const override {
        // The PreparedScaler is rebuilt per call with no cached state, so a later fit takes effect
        // on the next transform.
        const PreparedScaler prepared = prepare_scaler_as<K>(params());
        for (double& x : values) {
            x = prepared.apply_as<K>(x);
        }
    }

    void inverse_transform(std::vector<double>& values) const override {
        const PreparedScaler prepared = prepare_scaler_as<K>(params());
        for (double& y : values) {
            y = prepared.inverse_as<K>(y);
        }
    }

    ScalerParams params() const override {
        ScalerParams p;
        p.kind = K;
        p.stats = stats_;
        // The clip bounds are set together or not at all.
        if (clip_) {
            p.clip_lo = clip_->first;
            p.clip_hi = clip_->second;
        }
        return p;
    }

private:
    ColumnStats stats_;
    std::optional<std::pair<double, double>> clip_;
};

} // namespace

// The switch turns the runtime kind into a template argument. A value outside the enumerators
// throws invalid_argument.
std::unique_ptr<Scaler> make_scaler(ScalerKind kind,
                                    std::optional<std::pair<double, double>> clip) {
    switch (kind) {
    case ScalerKind::None:
        return std::make_unique<KindScaler<ScalerKind::None>>(clip);
    case ScalerKind::Standard:
        return std::make_unique<KindScaler<ScalerKind::Standard>>(clip);
    case ScalerKind::ZeroStandard:
        return std::make_unique<KindScaler<ScalerKind::ZeroStandard>>(clip);
    case ScalerKind::LogStandard:
        return std::make_unique<KindScaler<ScalerKind::LogStandard>>(clip);
    case ScalerKind::MinMax:
        return std::make_unique<KindScaler<ScalerKind::MinMax>>(clip);
    case ScalerKind::Robust:
        return std::make_unique<KindScaler<ScalerKind::Robust>>(clip);
    }
    throw std::invalid_argument("Unknown ScalerKind");
}

std::vector<ScalerParams> fit_scaler_params(ScalerKind kind,
                                            const std::vector<std::vector<double>>& columns) {
    // The kind is checked first, so an out-of-range value throws before any column is touched.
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
    // Each entry of fitted points into either columns or mapped. mapped is reserved to
    // columns.size() beforehand, so emplace_back never reallocates and the stored pointers stay
    // valid.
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
    // The fitted parameters leave the clip bounds unset. params[i] takes stats[i].
    std::vector<ScalerParams> params(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        params[i].kind = kind;
        params[i].stats = stats[i];
    }
    return params;
}

std::vector<ScalerParams> fit_scaler_params(const std::vector<ScalerKind>& kinds,
                                            std::vector<std::vector<double>> columns) {
    // Each column needs exactly one kind, so the two vectors must have the same length.
    if (kinds.size() != columns.size()) {
        throw std::invalid_argument("fit_scaler_params: one kind per column");
    }
    std::vector<ScalerParams> params(columns.size());
    std::vector<bool> done(columns.size(), false);
    // One group per kind, in the order the kinds first appear; each group's columns are moved
    // into it and its parameters put back at the columns' places.
    for (std::size_t first = 0; first < columns.size(); ++first) {
        if (done[first]) {
            continue;
        }
        const ScalerKind kind = kinds[first];
        std::vector<std::size_t> places;
        std::vector<std::vector<double>> group;
        // Columns before first are already done, so scanning starts at first. Kinds {Standard,
        // Robust, Standard} give the group {0, 2} first, then {1}.
        for (std::size_t i = first; i < columns.size(); ++i) {
            if (!done[i] && kinds[i] == kind) {
                places.push_back(i);
                // Moving the columns out is why columns is taken by value. A moved-from column is
                // never read again, because done now marks it.
                group.push_back(std::move(columns[i]));
                done[i] = true;
            }
        }
        std::vector<ScalerParams> fitted = fit_scaler_params(kind, group);
        for (std::size_t j = 0; j < places.size(); ++j) {
            params[places[j]] = std::move(fitted[j]);
        }
    }
    return params;
}

double inverse_transform_value(const FittedScaler& scaler, double value) {
    return scaler.inverse_transform(value);
}

} // namespace vantrel
