/*
 * Builds, edits, copies and saves the ITSELF parameter set. Each factory takes either a
 * value-initialised struct or the defaults with a few fields changed, and hands back a heap copy
 * that the caller releases through vekDestroyITSELFParameters. Single fields can then be set by
 * name from a float, with integer fields going through a guarded truncation. Saving formats the
 * whole set into fixed-size text lines first and only then opens the file, so the text depends on
 * the values alone and not on the locale.
 */
#include "vekSaliency.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"
#include "image/detail/fileio.hpp"

using vek::detail::allocArray;
using vek::detail::requireArg;

namespace {

// Fields not assigned here, such as the centre and colour variances, keep what
// value-initialisation gives them. addAllPriorsToGraph adds a prior only when its variance is
// above 0, so the four variances set below decide which priors run by default.
vekITSELFParameters defaults() {
    vekITSELFParameters p{};
    p.itself_iterations = 12;
    p.number_superpixels = 2500;
    p.obj_seeds_number = 30;
    p.oisf_gamma = 10.0f;
    p.oisf_iterations = 3;
    p.oisf_beta = 12.0f;
    p.oisf_alpha = 0.8f;
    p.oisf_dist_penalty = 0.0f;
    p.superpixel_increase_ratio = 0.8f;
    p.query_importance = 1.0f;
    p.normalization_value = 0.01f;
    p.integration_lambda = 0.0001f;
    p.integration_iteration = 1;
    p.enhancement_type = 1;
    p.prior_params.focus_variance = 0.2f;
    p.prior_params.ellipse_variance = 0.02f;
    p.prior_params.foreground_distance_variance = 0.02f;
    p.prior_params.foreground_feature_variance = 0.05f;
    return p;
}

// The caller owns the result. It is released with std::free, so the allocation must stay
// compatible with that.
vekITSELFParameters *newParameters(const vekITSELFParameters &value, const char *fn) {
    vekITSELFParameters *p = allocArray<vekITSELFParameters>(1, fn);
    *p = value;
    return p;
}

// (int) of NaN or of a value beyond the int range is undefined: NaN becomes 0 and the rest
// saturates; everything else truncates toward zero.
int truncatedInt(float value) {
    if (std::isnan(value)) return 0;
    // The bound is 2^31 because a float cannot hold INT_MAX exactly. The largest float below it is
    // 2147483520, which still fits an int.
    if (value >= 2147483648.0f) return INT_MAX;
    if (value <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(value);
}

// One line "name,value" with printf's "%d" or "%.<decimals>f" rounding but always a '.' as the
// decimal point: the file must not change with the caller's LC_NUMERIC.
struct Line {
    // There is no terminating zero; len alone gives the extent. The longest name used below has 41
    // characters, so with the comma, a sign, 39 digits, the point, two decimals and the newline a
    // line takes at most 86 bytes. A much longer name needs a larger buffer, since put does not
    // check.
    char text[128];
    std::size_t len = 0;

    void put(const char *name) {
        const std::size_t n = std::strlen(name);
        std::memcpy(text, name, n);
        text[n] = ',';
        len = n + 1;
    }
    // p points just past the last character written. The newline counts in len, so 0.8f under
    // "oisf_alpha" with two decimals becomes "oisf_alpha,0.80" plus newline, 16 bytes.
    void end(char *p) {
        *p = '\n';
        len = static_cast<std::size_t>(p - text) + 1;
    }
    Line(const char *name, int v) {
        put(name);
        // The limit passed to to_chars stops one byte short of the buffer, which leaves room for
        // the newline that end() adds.
        end(std::to_chars(text + len, text + sizeof text - 1, v).ptr);
    }
    Line(const char *name, float v, int decimals) {
        put(name);
        char *p = text + len;
        const double d = static_cast<double>(v);
        // NaN is spelled out by hand so that its text, sign included, does not depend on how the
        // library prints it.
        if (std::isnan(d)) {
            const char *s = std::signbit(d) ? "-nan" : "nan";
            std::memcpy(p, s, std::strlen(s));
            p += std::strlen(s);
        } else {
            // Large finite floats need up to 39 digits plus the fraction; the buffer holds them.
            p = std::to_chars(p, text + sizeof text - 1, d, std::chars_format::fixed, decimals).ptr;
        }
        end(p);
    }
};

} // namespace

vekITSELFParameters *vekCreateITSELFParameters(void) {
    return newParameters(vekITSELFParameters{}, "vekCreateITSELFParameters");
}

vekITSELFParameters *vekInitializeITSELFParametersByDefault(void) {
    return newParameters(defaults(), "vekInitializeITSELFParametersByDefault");
}

vekITSELFParameters *vekInitializeITSELFParametersByDefaultU2Net(void) {
    vekITSELFParameters p = defaults();
    p.obj_seeds_number = 10;
    p.oisf_iterations = 5;
    return newParameters(p, "vekInitializeITSELFParametersByDefaultU2Net");
}

vekITSELFParameters *vekInitializeITSELFParametersByDefaultScribbles(void) {
    vekITSELFParameters p = defaults();
    p.number_superpixels = 2400;
    p.obj_seeds_number = 10;
    p.oisf_gamma = 1.0f;
    p.oisf_iterations = 5;
    p.enhancement_type = 2;
    // Drops the variances that defaults() filled in, so this preset does not inherit its choice of
    // priors.
    p.prior_params = vekITSELFPriors{};
    return newParameters(p, "vekInitializeITSELFParametersByDefaultScribbles");
}

// Accepts null at both levels and clears the caller's pointer, so a second call does nothing.
void vekDestroyITSELFParameters(vekITSELFParameters **params) {
    if (params == nullptr || *params == nullptr) return;
    std::free(*params);
    *params = nullptr;
}

// Looks the name up in a table that ties it to the address of an int or a float field. A name not
// in the table leaves the parameters unchanged, and the prior variances are not reachable this
// way.
void vekITSELFParametersSetParam(vekITSELFParameters *params, const char *parameter_name, float value) {
    constexpr const char *fn = "vekITSELFParametersSetParam";
    requireArg(params, "ITSELF parameters", fn);
    requireArg(parameter_name, "Parameter name", fn);
    // Exactly one of the two pointers is set in each row; the assignment below relies on that to
    // pick the type.
    struct Field {
        const char *name;
        int *i;
        float *f;
    };
    vekITSELFParameters &p = *params;
    const Field fields[] = {
        {"itself_iterations", &p.itself_iterations, nullptr},
        {"number_superpixels", &p.number_superpixels, nullptr},
        {"obj_seeds_number", &p.obj_seeds_number, nullptr},
        {"oisf_gamma", nullptr, &p.oisf_gamma},
        {"oisf_iterations", &p.oisf_iterations, nullptr},
        {"oisf_beta", nullptr, &p.oisf_beta},
        {"oisf_alpha", nullptr, &p.oisf_alpha},
        {"oisf_dist_penalty", nullptr, &p.oisf_dist_penalty},
        {"superpixel_increase_ratio", nullptr, &p.superpixel_increase_ratio},
        {"query_importance", nullptr, &p.query_importance},
        {"normalization_value", nullptr, &p.normalization_value},
        {"integration_lambda", nullptr, &p.integration_lambda},
        {"integration_iteration", &p.integration_iteration, nullptr},
        {"enhancement_type", &p.enhancement_type, nullptr},
    };
    for (const Field &f : fields) {
        if (std::strcmp(parameter_name, f.name) != 0) continue;
        if (f.i != nullptr) {
            *f.i = truncatedInt(value);
        } else {
            *f.f = value;
        }
        return;
    }
}

// Copies everything except oisf_dist_penalty and enhancement_type, which keep the destination's
// values. The destination must therefore be initialised already.
void vekCopyITSELFParameters(vekITSELFParameters *dst, const vekITSELFParameters *src) {
    constexpr const char *fn = "vekCopyITSELFParameters";
    requireArg(dst, "Destination parameters", fn);
    requireArg(src, "Source parameters", fn);
    const float penalty = dst->oisf_dist_penalty;
    const int enhancement = dst->enhancement_type;
    *dst = *src;
    dst->oisf_dist_penalty = penalty;
    dst->enhancement_type = enhancement;
}

void vekWriteITSELFParamsToFile(const vekITSELFParameters *params, const char *path) {
    constexpr const char *fn = "vekWriteITSELFParamsToFile";
    requireArg(params, "ITSELF parameters", fn);
    requireArg(path, "Path", fn);
    const vekITSELFParameters &p = *params;
    const vekITSELFPriors &q = p.prior_params;
    // The third value is the number of decimals. integration_lambda needs six, because its default
    // of 0.0001 would come out as 0.00 with two. The two fields that vekCopyITSELFParameters
    // leaves alone are not written either.
    const Line lines[] = {
        {"itself_iterations", p.itself_iterations},
        {"number_superpixels", p.number_superpixels},
        {"obj_seeds_number", p.obj_seeds_number},
        {"oisf_gamma", p.oisf_gamma, 2},
        {"oisf_iterations", p.oisf_iterations},
        {"oisf_beta", p.oisf_beta, 2},
        {"oisf_alpha", p.oisf_alpha, 2},
        {"superpixel_increase_ratio", p.superpixel_increase_ratio, 2},
        {"query_importance", p.query_importance, 2},
        {"normalization_value", p.normalization_value, 2},
        {"integration_lambda", p.integration_lambda, 6},
        {"integration_iteration", p.integration_iteration},
        {"prior_params.center_variance", q.center_variance, 2},
        {"prior_params.color_variance", q.color_variance, 2},
        {"prior_params.ellipse_variance", q.ellipse_variance, 2},
        {"prior_params.focus_variance", q.focus_variance, 2},
        {"prior_params.red_yellow_variance", q.red_yellow_variance, 2},
        {"prior_params.white_variance", q.white_variance, 2},
        {"prior_params.foreground_distance_variance", q.foreground_distance_variance, 2},
        {"prior_params.foreground_feature_variance", q.foreground_feature_variance, 2},
    };
    vek::detail::OutputFile fp = vek::detail::openForWriting(path, fn);
    for (const Line &line : lines) vek::detail::writeAll(fp.get(), line.text, line.len, path, fn);
    vek::detail::closeWritten(fp, path, fn);
}
