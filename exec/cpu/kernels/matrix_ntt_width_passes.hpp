// No include guard: a source includes this once per arithmetic, after matrix_ntt_depth_passes.hpp (its gs and ct
// and the arithmetic's interface), inside its own anonymous namespace.

// The width transform of matrix_ntt.cpp on a whole block in place, two stages per pass: the words are checked
// against the bound once, as every word then stays below it, and each twiddle table is prepared once while the
// thread's calls keep using it, in place of a bound scan and a modulus set up in every group's call.

// The prepared factors of the tables a thread used last, found by their words.
template <class A>
struct WidthTable {
    std::uint64_t q = 0;
    std::uint64_t bound = 0;
    std::vector<std::uint64_t> words;
    std::vector<typename A::Factor> factors;
};

template <class A>
const typename A::Factor* width_factors(const A& a, const std::uint64_t* twiddles, int count, std::uint64_t q,
                                        std::uint64_t bound) {
    // A key switch's rows take one prime's table after another: one entry per prime of the longest chains.
    constexpr std::size_t kept = 16;
    thread_local std::vector<WidthTable<A>> tables;
    thread_local std::size_t next = 0;
    const auto n = static_cast<std::size_t>(count);
    for (WidthTable<A>& t : tables) {
        const bool same = t.q == q && t.bound == bound && t.words.size() == n;
        if (same && std::equal(twiddles, twiddles + n, t.words.begin())) return t.factors.data();
    }
    if (tables.size() < kept) {
        tables.emplace_back();
        next = tables.size() - 1;
    }
    WidthTable<A>& t = tables[next];
    next = (next + 1) % kept;
    t.q = q;
    t.bound = bound;
    t.words.assign(twiddles, twiddles + n);
    t.factors.resize(n);
    for (std::size_t i = 0; i < n; ++i) t.factors[i] = a.prepare(twiddles[i]);
    return t.factors.data();
}

// Forward: stage pairs (s, s + 1) from the longest span, group j under entry 2^s - 1 + j and its halves under the
// next stage's two; inverse: from the shortest span, the halves' two entries first, the group's after them.
template <class A, bool Forward>
bool width_block(std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound, std::uint64_t q,
                 std::uint64_t k, int length, int stages, int b) {
    const std::size_t total = static_cast<std::size_t>(length) * static_cast<std::size_t>(b);
    const Vec bv = set1(bound);
    __mmask8 outside = 0;
    for (std::size_t i = 0; i < total; i += lanes) outside |= _mm512_cmpge_epu64_mask(load(x + i), bv);
    if (outside != 0 || std::any_of(twiddles, twiddles + length - 1, [&](std::uint64_t w) { return w >= bound; })) {
        return false;
    }
    const A a(bound, q, k);
    const typename A::Factor* f = width_factors(a, twiddles, length - 1, q, bound);
    std::size_t offset = 0;  // the inverse pass's first entry
    for (int s = 0; s < stages; s += 2) {
        const int groups = Forward ? 1 << s : 1 << (stages - 1 - s);
        const std::size_t quarter =
            static_cast<std::size_t>(Forward ? length >> (s + 2) : 1 << s) * static_cast<std::size_t>(b);
        const int quads = Forward ? groups : groups / 2;
        for (int j = 0; j < quads; ++j) {
            const typename A::Factor* first = Forward ? f + groups - 1 + j : f + offset + 2 * j;
            const typename A::Factor* second = Forward ? f + 2 * groups - 1 + 2 * j : f + offset + groups + j;
            const typename A::Lanes w0 = a.lanes_of(first[0]);
            const typename A::Lanes w1 = a.lanes_of(Forward ? second[0] : first[1]);
            const typename A::Lanes w2 = a.lanes_of(Forward ? second[1] : second[0]);
            std::uint64_t* g = x + static_cast<std::size_t>(j) * 4 * quarter;
            for (std::size_t c = 0; c < quarter; c += lanes) {
                Vec v[4];
                for (int i = 0; i < 4; ++i) v[i] = load(g + c + static_cast<std::size_t>(i) * quarter);
                if constexpr (Forward) {
                    ct(a, v[0], v[2], w0);
                    ct(a, v[1], v[3], w0);
                    ct(a, v[0], v[1], w1);
                    ct(a, v[2], v[3], w2);
                } else {
                    gs(a, v[0], v[1], w0);
                    gs(a, v[2], v[3], w1);
                    gs(a, v[0], v[2], w2);
                    gs(a, v[1], v[3], w2);
                }
                for (int i = 0; i < 4; ++i) store(g + c + static_cast<std::size_t>(i) * quarter, v[i]);
            }
        }
        if constexpr (!Forward) offset += static_cast<std::size_t>(groups + groups / 2);
    }
    return true;
}
