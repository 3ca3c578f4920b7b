// No include guard: a source includes this once per arithmetic, inside its own anonymous namespace.

// The depth (Rader) transform of matrix_ntt.cpp in four-slice passes, written once over an arithmetic that the
// including source defines first:
//   struct Arith with a constructor (bound, q, k), the member bound (Vec), and
//     Factor prepare(std::uint64_t w) const: a multiplier prepared once, kept in memory;
//     Lanes lanes_of(const Factor&) const: that multiplier in registers for a run of products;
//     Vec mul(Vec v, const Lanes& w) const: M(w, v) exactly, the scalar word, for v below the bound.
//
// Every butterfly has the inputs and twiddle of the portable body's stage-by-stage order, so the words are the
// portable ones: two stages of the slices' butterflies run per pass over the chunk (the four slices of a radix-4
// group), the gather and the sum of all slices ride on the first pass, the kernel product on the pass that ends
// the forward stages and starts the inverse ones, and the scale, the sum with slice 0 and the scatter on the
// last pass. Sums stay reduced below the bound: a product's word depends on its input's word, not its residue.

template <class A>
struct DepthTables {
    std::vector<typename A::Factor> forward, inverse, kernel;
    typename A::Factor scale;
};

template <class A>
struct DepthChunk {
    const A& a;
    const DepthTables<A>& t;
    const std::uint64_t* src;  // the chunk's column in slice 0 of the source
    std::uint64_t* dst;        // the same column of the destination
    const std::int32_t* gather;
    const std::int32_t* scatter;
    std::uint64_t* work;  // l slices of c words, then the sum
    std::size_t b;        // words per slice of the row
    int l;
    int c;
};

template <class A>
inline void gs(const A& a, Vec& u, Vec& v, const typename A::Lanes& w) {
    const Vec x = u;
    u = add_lazy(x, v, a.bound);
    v = a.mul(sub_lazy(x, v, a.bound), w);
}

template <class A>
inline void ct(const A& a, Vec& u, Vec& v, const typename A::Lanes& w) {
    const Vec t = a.mul(v, w);
    const Vec x = u;
    u = add_lazy(x, t, a.bound);
    v = sub_lazy(x, t, a.bound);
}

// One pass over the four slices e[0..3] of the chunk. Gather: read them from the source (and add them to the
// sum, noting words at or above the bound); Forward: stages fs and fs + 1 of the forward butterflies; Middle: the
// kernel product; Inverse: stages is and is + 1 of the inverse butterflies; Scatter: scale, add slice 0 and store
// to the destination. The quad's twiddles: f (two of the first stage, one of the second), g likewise inverse.
template <class A, bool Gather, bool Forward, bool Middle, bool Inverse, bool Scatter>
[[gnu::always_inline]] inline __mmask8 quad(const DepthChunk<A>& d, const int (&e)[4],
                                            const typename A::Factor* const (&f)[3],
                                            const typename A::Factor* const (&g)[3]) {
    const A& a = d.a;
    typename A::Lanes fl[3], gl[3], kl[4], sl;
    if constexpr (Forward) {
        for (int i = 0; i < 3; ++i) fl[i] = a.lanes_of(*f[i]);
    }
    if constexpr (Middle) {
        for (int i = 0; i < 4; ++i) kl[i] = a.lanes_of(d.t.kernel[static_cast<std::size_t>(e[i])]);
    }
    if constexpr (Inverse) {
        for (int i = 0; i < 3; ++i) gl[i] = a.lanes_of(*g[i]);
    }
    if constexpr (Scatter) sl = a.lanes_of(d.t.scale);
    const std::uint64_t* in[4];
    std::uint64_t* out[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t slice = static_cast<std::size_t>(e[i]);
        in[i] = Gather ? d.src + static_cast<std::size_t>(d.gather[slice + 1]) * d.b : d.work + slice * d.c;
        out[i] = Scatter ? d.dst + static_cast<std::size_t>(d.scatter[slice + 1]) * d.b : d.work + slice * d.c;
    }
    std::uint64_t* sum = d.work + static_cast<std::size_t>(d.l) * d.c;
    __mmask8 outside = 0;
    for (int j = 0; j < d.c; j += lanes) {
        Vec x[4];
        for (int i = 0; i < 4; ++i) x[i] = load(in[i] + j);
        if constexpr (Gather) {
            // The next chunk's columns of the same slices, on their way to the second-level cache while this chunk's
            // passes run: the gather otherwise waits on each slice's lines.
            for (int i = 0; i < 4; ++i) {
                _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(in[i] + j + d.c)),
                             _MM_HINT_T1);
            }
            Vec s = load(sum + j);
            for (int i = 0; i < 4; ++i) {
                outside |= _mm512_cmpge_epu64_mask(x[i], a.bound);
                s = add_lazy(s, x[i], a.bound);
            }
            store(sum + j, s);
        }
        if constexpr (Forward) {
            gs(a, x[0], x[2], fl[0]);
            gs(a, x[1], x[3], fl[1]);
            gs(a, x[0], x[1], fl[2]);
            gs(a, x[2], x[3], fl[2]);
        }
        if constexpr (Middle) {
            for (int i = 0; i < 4; ++i) x[i] = a.mul(x[i], kl[i]);
        }
        if constexpr (Inverse) {
            ct(a, x[0], x[1], gl[0]);
            ct(a, x[2], x[3], gl[0]);
            ct(a, x[0], x[2], gl[1]);
            ct(a, x[1], x[3], gl[2]);
        }
        if constexpr (Scatter) {
            const Vec s0 = load(d.src + j);
            for (int i = 0; i < 4; ++i) x[i] = add_lazy(s0, a.mul(x[i], sl), a.bound);
        }
        for (int i = 0; i < 4; ++i) store(out[i] + j, x[i]);
    }
    return outside;
}

// A pass over every quad of the chunk. Forward stages fs, fs + 1 pick the quads (half span l >> (fs + 1), its
// quarters apart) where Forward; otherwise inverse stages is, is + 1 (half span 2^is). Where both, the forward
// quads are four neighbouring slices, as are the first inverse stages'.
template <class A, bool Gather, bool Forward, bool Middle, bool Inverse, bool Scatter>
__mmask8 depth_pass(const DepthChunk<A>& d, int fs, int is) {
    const int l = d.l;
    __mmask8 outside = 0;
    const typename A::Factor* f[3] = {};
    const typename A::Factor* g[3] = {};
    if constexpr (Forward) {
        const int half = l >> (fs + 1), quarter = half / 2;
        const typename A::Factor* first = d.t.forward.data() + (l - 2 * half);
        const typename A::Factor* second = d.t.forward.data() + (l - half);
        for (int base = 0; base < l; base += 2 * half) {
            for (int i = 0; i < quarter; ++i) {
                const int e[4] = {base + i, base + i + quarter, base + i + half, base + i + half + quarter};
                f[0] = first + i;
                f[1] = first + i + quarter;
                f[2] = second + i;
                if constexpr (Inverse) {
                    g[0] = d.t.inverse.data();
                    g[1] = d.t.inverse.data() + 1;
                    g[2] = d.t.inverse.data() + 2;
                }
                outside |= quad<A, Gather, Forward, Middle, Inverse, Scatter>(d, e, f, g);
            }
        }
        return outside;
    }
    const int h = 1 << is;
    const typename A::Factor* first = d.t.inverse.data() + (h - 1);
    const typename A::Factor* second = d.t.inverse.data() + (2 * h - 1);
    for (int base = 0; base < l; base += 4 * h) {
        for (int i = 0; i < h; ++i) {
            const int e[4] = {base + i, base + i + h, base + i + 2 * h, base + i + 3 * h};
            g[0] = first + i;
            g[1] = second + i;
            g[2] = second + i + h;
            outside |= quad<A, Gather, Forward, Middle, Inverse, Scatter>(d, e, f, g);
        }
    }
    return outside;
}

// One chunk of columns, all of its passes; false, before anything is written to the destination, where a source
// word is at or above the bound (the caller then runs the portable body on it).
template <class A>
bool depth_chunk(const DepthChunk<A>& d, int stages) {
    std::uint64_t* sum = d.work + static_cast<std::size_t>(d.l) * d.c;
    for (int j = 0; j < d.c; j += lanes) store(sum + j, load(d.src + j));
    const int last = stages - 2;  // the first stage of the last pair
    __mmask8 outside = 0;
    if (stages == 2) {
        // One pass holds every step.
        outside = depth_pass<A, true, true, true, true, false>(d, 0, 0);
        if (outside != 0) return false;
    } else {
        outside = depth_pass<A, true, true, false, false, false>(d, 0, 0);
        if (outside != 0) return false;
        for (int s = 2; s < last; s += 2) depth_pass<A, false, true, false, false, false>(d, s, 0);
        depth_pass<A, false, true, true, true, false>(d, last, 0);
        for (int s = 2; s < last; s += 2) depth_pass<A, false, false, false, true, false>(d, 0, s);
    }
    // The last inverse pair (half spans l/4 and l/2), scaled, added to slice 0 and scattered. Where stages == 2 the
    // single pass above left the transformed slices in the work area.
    if (stages == 2) {
        for (int e = 0; e < d.l; ++e) {
            const std::uint64_t* slice = d.work + static_cast<std::size_t>(e) * d.c;
            std::uint64_t* to = d.dst + static_cast<std::size_t>(d.scatter[e + 1]) * d.b;
            const typename A::Lanes sl = d.a.lanes_of(d.t.scale);
            for (int j = 0; j < d.c; j += lanes) {
                store(to + j, add_lazy(load(d.src + j), d.a.mul(load(slice + j), sl), d.a.bound));
            }
        }
    } else {
        depth_pass<A, false, false, false, true, true>(d, 0, last);
    }
    for (int j = 0; j < d.c; j += lanes) store(d.dst + j, load(sum + j));
    return true;
}

// The columns of a row: prepares the tables, then runs the chunks; returns the first column not done (`columns`
// when all are; 0 where a table word is at or above the bound, as then products could leave the range).
template <class A>
int depth_transform_chunks(const std::uint64_t* src, std::uint64_t* dst, const std::uint64_t* forward_twiddles,
                           const std::uint64_t* inverse_twiddles, std::uint64_t scale,
                           const std::uint64_t* kernel_factors, const std::int32_t* gather,
                           const std::int32_t* scatter, std::uint64_t bound, std::uint64_t q, std::uint64_t k, int l,
                           int stages, int b, int columns, int chunk) {
    std::uint64_t largest = scale;
    for (int i = 0; i + 1 < l; ++i) largest = std::max({largest, forward_twiddles[i], inverse_twiddles[i]});
    for (int i = 0; i < l; ++i) largest = std::max(largest, kernel_factors[i]);
    if (largest >= bound) return 0;
    const A a(bound, q, k);
    thread_local DepthTables<A> t;
    t.forward.resize(static_cast<std::size_t>(l - 1));
    t.inverse.resize(static_cast<std::size_t>(l - 1));
    t.kernel.resize(static_cast<std::size_t>(l));
    for (int i = 0; i + 1 < l; ++i) {
        t.forward[static_cast<std::size_t>(i)] = a.prepare(forward_twiddles[i]);
        t.inverse[static_cast<std::size_t>(i)] = a.prepare(inverse_twiddles[i]);
    }
    for (int i = 0; i < l; ++i) t.kernel[static_cast<std::size_t>(i)] = a.prepare(kernel_factors[i]);
    t.scale = a.prepare(scale);
    thread_local std::vector<std::uint64_t> scratch;
    const int c_max = columns < chunk ? columns : chunk;
    scratch.resize(static_cast<std::size_t>(l + 1) * static_cast<std::size_t>(c_max));
    for (int first = 0; first < columns; first += chunk) {
        const int c = columns - first < chunk ? columns - first : chunk;
        const DepthChunk<A> d{a,       t,    src + first, dst + first, gather, scatter, scratch.data(),
                              static_cast<std::size_t>(b), l, c};
        if (!depth_chunk(d, stages)) return first;
    }
    return columns;
}
