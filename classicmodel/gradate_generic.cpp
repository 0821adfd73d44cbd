// Size gradation along the edges of the classic edge stack.
#include "classicmodel/gradate_generic.h"

#include <cmath>

#include "norvane/alloc.h"

namespace {

const char *const source_file = "kvshare";

constexpr double min_gradation = 1.01;
// Besides skipping edges with nothing to correct, this cutoff keeps log(r) away from 0, by which
// the length formula in `iterate` divides.
constexpr double equal_ratio = 1.000001;  // end sizes closer than this are equal
constexpr double stop_margin = 0.001;     // stop when the worst edge is this close to the goal
constexpr int32_t max_iterations = 500;
constexpr int32_t verb_progress = 20;
constexpr int32_t verb_histogram = 30;
constexpr int32_t histogram_classes = 10;
constexpr double histogram_step = 0.1;
constexpr int32_t histogram_width = 50;

struct work {
    double *logshock = nullptr;
    double *teta = nullptr;
    ~work()
    {
        norvane_free(logshock);
        norvane_free(teta);
    }
};

bool allocate(tvw *w, double *&p, int32_t count, const char *name)
{
    p = static_cast<double *>(norvane_calloc(static_cast<size_t>(count) + 1, sizeof(double)));
    if (!p) tvw_set_malloc_error(w, source_file, __LINE__, name, static_cast<long long>(count) + 1);
    return p != nullptr;
}

struct options {
    double g;
    int32_t n;              // workspace points (fixed applies to them)
    bool honour_priority;   // a fixed larger end enlarges nothing when prioritising small edges
    bool track_change;
};

// One run of the iterations; returns the completed iteration count.
int32_t iterate(tvw *w, double *h, int32_t *fixed, int32_t total, const double *L, const options &o, work &k,
                double *change)
{
    const double lg = std::log(o.g);
    const double min_factor = 1.0 / o.g;
    const bool prioritize = o.honour_priority && w->sizes.prioritize_small_edges;
    const tvw_share_glo &s = w->share_glo;
    double largest_change = 0.0;
    int32_t done = max_iterations;
    for (int32_t it = 1; it <= max_iterations; ++it) {
        for (int32_t i = 0; i <= total; ++i) k.logshock[i] = 0.0;
        double current = 0.0;
        for (int32_t e = 1; e <= s.count; ++e) {
            // Each edge takes three integers in the stack, a chain link and then its two ends:
            // edge 2 has its ends in list[4] and list[5].
            const int32_t a = s.list[3 * (e - 1) + 1], b = s.list[3 * (e - 1) + 2];
            if (h[a] <= 0.0 || h[b] <= 0.0) continue;
            const int32_t small = h[b] < h[a] ? b : a;
            const int32_t big = small == a ? b : a;
            const double r = h[big] / h[small];
            if (r < equal_ratio) continue;
            // lambda is the edge's length in the size field when the size varies geometrically
            // between the ends; x is the logarithm of the growth per unit of that length. Sizes 1
            // and 2 with L = 1 give lambda = 0.5 / 0.693 = 0.721 and x = 0.961, above log(1.5) =
            // 0.405 for a goal of 1.5.
            const double lambda = (r - 1.0) / h[big] / std::log(r) * L[e];
            if (L[e] <= 0.0 || lambda <= 0.0) continue;
            const double x = std::log(r) / lambda;
            if (x <= lg) continue;
            // Both forms equal g^lambda / r, the factor that brings the larger size to what the
            // goal allows for the current lambda. In the example above, 1.5^0.721 / 2 = 0.67, so
            // size 2 becomes 1.34. Shrinking also changes lambda, hence the repeated passes.
            double f = lambda > 1.0 ? std::pow(o.g / std::exp(x), lambda) : std::pow(o.g, lambda) * (h[small] / h[big]);
            // Limits the shrink of one pass to a factor g.
            f = std::fmax(f, std::fmax(h[small] / h[big], min_factor));
            // `fixed` covers the first n points alone, so the index test must precede the read.
            // The value 2 counts as fixed here: a point once enlarged is not shrunk in later
            // passes.
            const bool big_fixed = fixed && big <= o.n && fixed[big] != 0;
            if (!big_fixed) {
                if (k.logshock[big] < x) {
                    k.logshock[big] = x;
                    k.teta[big] = f;
                    current = std::fmax(current, x);
                }
            } else if (!prioritize) {
                // An end marked 2 may grow further, an end marked 1 may not. An edge where neither
                // end may change adds nothing to `current`, so it cannot keep the loop running.
                const bool small_fixed = small <= o.n && fixed[small] == 1;
                if (!small_fixed && k.logshock[small] < x) {
                    k.logshock[small] = x;
                    k.teta[small] = 1.0 / f;
                    if (small <= o.n) fixed[small] = 2;
                    current = std::fmax(current, x);
                }
            }
        }
        if (w->env.verb >= verb_progress && current != 0.0)
            tvw_sendf(w, 0, "%d | goal %g = exp(%g) | current = exp(%g)\n", it, o.g, lg, current);
        // This pass has changed no size yet, so it is not counted. With a goal above 1, a
        // `current` of 0 (no edge to correct) ends the loop as well.
        if (current - lg < stop_margin) {
            done = it - 1;
            break;
        }
        // Sizes change only after all edges have been measured, each by the factor of its worst
        // edge. teta is not cleared between passes; it is read only where logshock was set in this
        // pass.
        for (int32_t i = 1; i <= total; ++i)
            if (k.logshock[i] > lg) {
                h[i] *= k.teta[i];
                largest_change = std::fmax(largest_change, std::fabs(k.teta[i] - 1.0));
            }
    }
    if (w->env.verb >= verb_progress)
        tvw_sendf(w, 0, "Goal %g = exp(%g) | End of loop after %d iterations\n", o.g, lg, done);
    if (o.track_change && change) *change = largest_change;
    return done;
}

// Step 1 of both: the clamp of `env`'s gradation and its message.
double env_gradation(tvw *w)
{
    if (w->env.gradation < min_gradation) w->env.gradation = min_gradation;
    if (w->env.verb >= verb_progress) tvw_sendf(w, 0, "gradate_generic: gradation %g\n", w->env.gradation);
    return w->env.gradation;
}

int32_t run(tvw *w, double *h, int32_t *fixed, int32_t n, int32_t total, const double *L, const options &o,
            double *change)
{
    if (w->tvsenv.gradation_iterations == 0) return 0;
    if (w->env.verb >= verb_histogram) {
        gradate_print(w, L, n);
        tvw_send(w, 0, "\n##### gradate_generic: modify the size map to improve the gradation\n\n");
    }
    work k;
    if (!allocate(w, k.logshock, total, "tlogshock") || !allocate(w, k.teta, total, "teta")) return 0;
    return iterate(w, h, fixed, total, L, o, k, change);
}

}  // namespace

int32_t gradate_generic(tvw *w, double *h, int32_t *fixed, int32_t n, const double *L)
{
    const double g = env_gradation(w);
    return run(w, h, fixed, n, n, L, options{g, n, true, false}, nullptr);
}

int32_t gradate_generic_edges(tvw *w, double *h, int32_t n, int32_t extra, int32_t *fixed, const double *L,
                              double *change)
{
    // Called for its effect on env.gradation, which gradate_print reports as the required value;
    // the goal of this run is volume_gradation.
    env_gradation(w);
    if (change) *change = 0.0;
    return run(w, h, fixed, n, n + extra, L, options{w->sizes.volume_gradation, n, false, true}, change);
}

void gradate_print(tvw *w, const double *values, int32_t n)
{
    const tvw_share_glo &s = w->share_glo;
    tvw_send(w, 0, "\n##### gradate_print: print the intrinsic gradation of the input mesh\n");
    tvw_sendf(w, 0, "number of points   %d\n", n);
    tvw_sendf(w, 0, "number of edges    %d\n", s.count);
    tvw_sendf(w, 0, "required gradation %g\n", w->env.gradation);
    if (n < 1 || w->tvsenv.gradation_iterations == 0) return;
    work k;
    double *&tmin = k.logshock, *&tmax = k.teta;
    if (!allocate(w, tmin, n, "tmin") || !allocate(w, tmax, n, "tmax")) return;
    for (int32_t i = 0; i <= n; ++i) tmin[i] = 1e38, tmax[i] = -1e38;
    for (int32_t e = 1; e <= s.count; ++e) {
        const double v = values[e];
        for (int end = 1; end <= 2; ++end) {
            const int32_t p = s.list[3 * (e - 1) + end];
            tmin[p] = std::fmin(tmin[p], v);
            tmax[p] = std::fmax(tmax[p], v);
        }
    }
    int32_t above = 0, worst = 0;
    double smallest = 1e38;
    int32_t classes[histogram_classes + 1] = {};
    for (int32_t i = 1; i <= n; ++i) {
        if (tmin[i] == 1e38) {
            tvw_sendf(w, 0, "warning: unused point %d\n", i);
            continue;
        }
        if (tmin[i] <= 0.0) {
            tvw_sendf(w, 0, "warning: wrong size %d %g\n", i, tmin[i]);
            continue;
        }
        const double q = tmin[i] / tmax[i];
        if (q < 1.0 / w->env.gradation) ++above;
        if (q < smallest) smallest = q, worst = i;
        // Class c takes ratios above 0.1 (c - 1) up to 0.1 c: q = 0.35 passes 0.1, 0.2 and 0.3 and
        // stops in class 4.
        int32_t c = 1;
        while (c < histogram_classes && histogram_step * c < q) ++c;
        ++classes[c];
    }
    tvw_sendf(w, 0, "number of points where gradation > required gradation: %d\n", above);
    tvw_sendf(w, 0, "maximum gradation %g at point %d\n", 1.0 / smallest, worst);
    tvw_send(w, 0, "\n");
    for (int32_t c = 1; c <= histogram_classes; ++c) {
        // The share is taken over all n points, so the shares sum to less than 1 when unused or
        // wrong points were skipped.
        const double p = static_cast<double>(classes[c]) / n;
        tvw_sendf(w, 0, "%3.1f < 1/grad <= %3.1f | grad >= %6.3f | %8d %5.3f ", histogram_step * (c - 1),
                  histogram_step * c, 1.0 / (histogram_step * c), classes[c], p);
        const int32_t stars = static_cast<int32_t>(histogram_width * p + 0.5);
        for (int32_t k2 = 0; k2 < stars; ++k2) tvw_send(w, 0, "*");
        tvw_send(w, 0, "\n");
    }
}
