// Conversions between residues and doubles, and the FFT-side steps of encoding and decoding. In "cpu" mode the
// FFT-side steps call their kernels directly, in "parallel" mode the passes of encoding run the same kernels on
// slices over the workers; the arrays hold F = 2n complex values in double storage.

#include <algorithm>
#include <functional>
#include <numbers>

#include "velmora/ckks/context/context.hpp"
#include "velmora/ckks/context/routing.hpp"
#include "velmora/exec/cpu/kernels/fft.hpp"
#include "velmora/exec/cpu/jobs/item_job.hpp"
#include "velmora/params/slot_kernels.hpp"

namespace tamrel::fhe {

namespace {

using Complex = std::complex<double>;

Complex* complex_data(DoublePolynomial* p) { return reinterpret_cast<Complex*>(p->row(0)); }
double* double_data(DoublePolynomial* p) { return p->row(0); }

// The lowest `bits` bits of x (bits from 1 to 32) in reverse order.
std::uint32_t reversed_bits(std::uint32_t x, int bits) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x) >> (32 - bits);
}

// Positions [0, n) of `words` words each, in slices spread over the job graph's workers as one item job: these
// passes run over a single array, which the graph's cut by rows would leave to one worker. `pass(start, end)`
// must touch nothing another slice touches.
void submit_slices(JobGraph& graph, int n, int words, std::function<void(int, int)> pass,
                   std::vector<const void*> reads, const void* written) {
    const int slice = graph.position_slice(n, words);
    const int count = (n + slice - 1) / slice;
    auto body = [n, slice, pass = std::move(pass)](int item, int) {
        const int start = item * slice;
        pass(start, std::min(n, start + slice));
    };
    graph.submit(std::make_unique<ItemJob>(count, std::max(graph.thread_count(), 1), std::move(body),
                                           std::move(reads), written),
                 stage_type::compute);
}

}  // namespace

// ---- Conversions ---------------------------------------------------------------------------------------------

void CKKSEngineContext::round(DoublePolyInterface* in, PolyInterface* out) { VELMORA_CONTEXT_ROUTE(round(in, out, 1)); }

void CKKSEngineContext::cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int row_count) {
    VELMORA_CONTEXT_ROUTE(cast_int64_to_double(in, out, row_count));
}

void CKKSEngineContext::cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out,
                                                      long double scale) {
    VELMORA_CONTEXT_ROUTE(cast_double_to_int_with_scale(in, out, scale));
}

void CKKSEngineContext::apply_scale(PolyInterface* in, PolyInterface* out, long double scale) {
    VELMORA_CONTEXT_ROUTE(apply_scale(in, out, scale));
}

void CKKSEngineContext::double_to_rns(DoublePolyInterface* in, PolyInterface* out, int chain, int prime_count,
                                      int out_row) {
    const Word* q = moduli(chain);
    VELMORA_CONTEXT_ROUTE(double_to_rns(in, out, q, prime_count, out_row));
}

void CKKSEngineContext::double_to_rns_with_scale(DoublePolyInterface* in, PolyInterface* out, int chain,
                                                 int prime_count, long double scale) {
    const Word* q = moduli(chain);
    // The device kernel takes the extended scale exactly (as mantissa and exponent), so every mode gives one word.
    VELMORA_CONTEXT_ROUTE(double_to_rns_with_scale(in, out, q, prime_count, scale));
}

void CKKSEngineContext::rns_to_double(PolyInterface* in, DoublePolyInterface* out,
                                      const DecodeParameters2D& parameters, int chain, int prime_count) {
    const Word* q = moduli(chain);
    const BigInt* multipliers = parameters.crt_factors().data();
    const Word correction = parameters.montgomery_correction();
    if (chain_starts_with_power_of_two(chain)) {
        // The kernel takes Q, the product of the primes after 2^k, and forms Q·2^k itself.
        const BigInt& product = parameters.modulus_product();
        VELMORA_CONTEXT_ROUTE(
            rns_to_double_with_power_of_two(in, out, q, product, multipliers, correction, prime_count));
        return;
    }
    const BigInt& product = parameters.modulus_product();
    const BigInt& threshold = parameters.half_product();
    VELMORA_CONTEXT_ROUTE(rns_to_double(in, out, q, product, threshold, multipliers, correction, prime_count));
}

void CKKSEngineContext::max_absolute(DoublePolyInterface* in, double* out) {
    // No job-graph form: the direct runner serves "parallel" mode too.
    if (gpu_mode_) {
        VELMORA_CONTEXT_ON(*cuda_job_queue_, "gpu", "max_absolute", executor.max_absolute(in, out));
    } else {
        direct_runner_->max_absolute(in, out);
    }
}

// ---- FFT-side steps --------------------------------------------------------------------------------------------
// The job graph and the GPU queue take the same arguments; "cpu" mode calls the kernels itself.

std::unique_ptr<DoublePolynomial> CKKSEngineContext::pre_permute(DoublePolynomial* in) {
    const int n = slot_count();
    auto out = new_double_polynomial(4 * n);
    const Word* index = precomputed_.pre_permutation(gpu_mode_);
    DoublePolyInterface* target = out.get();
    if (graph_mode_ || gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(pre_permute(in, target, index));
    } else {
        fhe::pre_permute(double_data(in), complex_data(out.get()), index, static_cast<std::size_t>(4 * n), 0,
                         static_cast<std::size_t>(n));
    }
    return out;
}

std::unique_ptr<DoublePolynomial> CKKSEngineContext::pre_permute_complex(ComplexDoublePolynomial* in) {
    const int n = slot_count();
    auto out = new_double_polynomial(4 * n);
    const Word* index = precomputed_.pre_permutation(gpu_mode_);
    DoublePolyInterface* target = out.get();
    if (graph_mode_ || gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(pre_permute_complex(in, target, index));
    } else {
        fhe::pre_permute_complex(in->row(0), complex_data(out.get()), index, static_cast<std::size_t>(4 * n), 0,
                                 static_cast<std::size_t>(n));
    }
    return out;
}

// The pre-permutation writes position a and its mirror m - 1 - a of the transform's input; the bit reversal then
// moves position p to reversed(p). Writing each value at the reversed positions in the first place gives the same
// array in one pass, slices writing distinct positions.
template <class Input, class Value>
std::unique_ptr<DoublePolynomial> CKKSEngineContext::pre_permute_reversed_on_graph(Input* in, Value value) {
    const int n = slot_count();
    auto out = new_double_polynomial(4 * n);
    const Word* index = precomputed_.pre_permutation(false);
    const auto* from = in->row(0);
    Complex* to = complex_data(out.get());
    const int m = 2 * n;
    int bits = 0;
    while ((1 << bits) < m) ++bits;
    submit_slices(*job_graph_, n, 2, [=](int start, int end) {
        for (int i = start; i < end; ++i) {
            const auto a = static_cast<std::uint32_t>(index[i]);
            const std::uint32_t r = reversed_bits(a, bits);
            // The mirror m - 1 - a is a with every bit flipped, so its reversal is r with every bit flipped.
            to[r] = value(from[i], false);
            to[r ^ static_cast<std::uint32_t>(m - 1)] = value(from[i], true);
        }
    }, {storage_identity(in)}, storage_identity(static_cast<DoublePolyInterface*>(out.get())));
    return out;
}

std::unique_ptr<DoublePolynomial> CKKSEngineContext::pre_permute_reversed(DoublePolynomial* in) {
    if (graph_mode_) {
        return pre_permute_reversed_on_graph(in, [](double x, bool) { return Complex{x, 0.0}; });
    }
    auto out = defer(pre_permute(in));
    bit_reversal_permute(out.get());
    return std::unique_ptr<DoublePolynomial>(out.release());
}

std::unique_ptr<DoublePolynomial> CKKSEngineContext::pre_permute_complex_reversed(ComplexDoublePolynomial* in) {
    if (graph_mode_) {
        return pre_permute_reversed_on_graph(in, [](Complex x, bool mirror) { return mirror ? std::conj(x) : x; });
    }
    auto out = defer(pre_permute_complex(in));
    bit_reversal_permute(out.get());
    return std::unique_ptr<DoublePolynomial>(out.release());
}

void CKKSEngineContext::bit_reversal_permute(DoublePolynomial* data) {
    Complex* values = complex_data(data);
    if (graph_mode_ || gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(bit_reversal_permute(values, values));
    } else {
        cpu_bit_reversal_permute(values, values, fft_size());
    }
}

void CKKSEngineContext::fft(DoublePolynomial* in, DoublePolynomial* out) {
    const Complex* roots = precomputed_.forward_fft_roots(gpu_mode_);
    Complex* from = complex_data(in);
    Complex* to = complex_data(out);
    if (graph_mode_ || gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(fft(from, to, roots));
    } else {
        direct_runner_->fft(from, to, roots, fft_size());
    }
}

void CKKSEngineContext::ifft(DoublePolynomial* in, DoublePolynomial* out) {
    // The job graph has no inverse: the same transform over the inverse root table.
    const Complex* roots = precomputed_.inverse_fft_roots(gpu_mode_);
    Complex* from = complex_data(in);
    Complex* to = complex_data(out);
    if (graph_mode_ || gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(fft(from, to, roots));
    } else {
        direct_runner_->ifft(from, to, roots, fft_size());
    }
}

void CKKSEngineContext::normalize(DoublePolynomial* in, DoublePolynomial* out) {
    double* from = double_data(in);
    double* to = double_data(out);
    if (graph_mode_) {
        // A slice divides by the length of the whole array, as the whole-array kernel does.
        const int f = fft_size();
        const double divisor = static_cast<double>(f);
        submit_slices(*job_graph_, f, 2, [=](int start, int end) {
            const Complex* source = reinterpret_cast<const Complex*>(from);
            Complex* target = reinterpret_cast<Complex*>(to);
            for (int i = start; i < end; ++i) target[i] = Complex(source[i].real() / divisor, source[i].imag() / divisor);
        }, {from}, to);
    } else if (gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(normalize(from, to));
    } else {
        cpu_normalize(complex_data(in), complex_data(out), fft_size());
    }
}

std::unique_ptr<DoublePolynomial> CKKSEngineContext::apply_twister(DoublePolynomial* in) {
    const int f = fft_size();
    auto out = new_double_polynomial(2 * f);
    const double angle = -std::numbers::pi / (2.0 * f);
    DoublePolyInterface* target = out.get();
    if (gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(apply_twister(in, target, angle));
        return out;
    }
    const std::size_t count = static_cast<std::size_t>(f);
    std::call_once(twister_once_, [&] { twister_factors_ = twister_factors(count, angle); });
    const Complex* factors = twister_factors_.data();
    const Complex* from = complex_data(in);
    double* to = double_data(out.get());
    if (graph_mode_) {
        submit_slices(*job_graph_, f, 3, [=](int start, int end) {
            apply_twister_factors(from, to, factors, static_cast<std::size_t>(end - start),
                                  static_cast<std::size_t>(start));
        }, {from}, to);
    } else {
        apply_twister_factors(from, to, factors, count, 0);
    }
    return out;
}

std::unique_ptr<DoublePolynomial> CKKSEngineContext::apply_skewer(DoublePolynomial* in) {
    const int f = fft_size();
    auto out = new_double_polynomial(2 * f);
    const double angle = std::numbers::pi / (2.0 * f);
    DoublePolyInterface* target = out.get();
    if (graph_mode_) {
        const double* from = double_data(in);
        Complex* to = complex_data(out.get());
        submit_slices(*job_graph_, f, 3, [=](int start, int end) {
            fhe::apply_skewer(from, to, static_cast<std::size_t>(end - start), static_cast<std::size_t>(start), angle);
        }, {from}, to);
    } else if (gpu_mode_) {
        VELMORA_CONTEXT_ROUTE_DEFERRED(apply_skewer(in, target, angle));
    } else {
        direct_runner_->apply_skewer(in, target, f, angle);
    }
    return out;
}

template <class Out, class Queue>
void CKKSEngineContext::permute_after_ifft(DoublePolynomial* in, Out* out, long double scale,
                                           void (*kernel)(const Complex*, Out*, const Word*, std::size_t,
                                                          std::size_t, std::size_t, double),
                                           Queue on_queue) {
    const Word* index = precomputed_.post_ifft_permutation(gpu_mode_);
    const double factor = static_cast<double>(1.0L / scale);
    const Complex* source = complex_data(in);
    const auto slots = static_cast<std::size_t>(slot_count());
    if (graph_mode_) {
        // Each slice writes the slots of its own positions: the index table sends no two positions to one slot.
        submit_slices(*job_graph_, fft_size(), 2, [=](int start, int end) {
            kernel(source, out, index, slots, static_cast<std::size_t>(start), static_cast<std::size_t>(end), factor);
        }, {double_data(in)}, out);
    } else if (gpu_mode_) {
        on_queue(double_data(in), index, factor);
    } else {
        kernel(source, out, index, slots, 0, static_cast<std::size_t>(fft_size()), factor);
    }
}

void CKKSEngineContext::permute_after_ifft_to_double(DoublePolynomial* in, double* out, long double scale) {
    permute_after_ifft(in, out, scale, fhe::permute_after_ifft_to_double,
                       [&](double* from, const Word* index, double factor) {
                           VELMORA_CONTEXT_ROUTE_DEFERRED(permute_after_ifft_to_double(from, out, index, factor));
                       });
}

void CKKSEngineContext::permute_after_ifft_to_complex_double(DoublePolynomial* in, Complex* out,
                                                             long double scale) {
    permute_after_ifft(in, out, scale, fhe::permute_after_ifft_to_complex_double,
                       [&](double* from, const Word* index, double factor) {
                           VELMORA_CONTEXT_ROUTE_DEFERRED(
                               permute_after_ifft_to_complex_double(from, out, index, factor));
                       });
}

// ---- Diagonal extraction (no job-graph form: the direct runner serves "parallel" mode too) -------------------

std::unique_ptr<DoublePolynomial> CKKSEngineContext::extract_double_diagonals(const double* matrix, int k, int m) {
    const int d = k * m;
    auto out = new_double_polynomial(d * d);
    double* values = double_data(out.get());
    if (gpu_mode_) {
        VELMORA_CONTEXT_ON(*cuda_job_queue_, "gpu", "extract_double_diagonals",
                          executor.extract_double_diagonals(matrix, values, k, m));
    } else {
        std::fill_n(values, static_cast<std::size_t>(d) * static_cast<std::size_t>(d), 0.0);
        direct_runner_->extract_double_diagonals(matrix, values, k, m);
    }
    return out;
}

std::unique_ptr<ComplexDoublePolynomial> CKKSEngineContext::extract_complex_double_diagonals(const Complex* matrix,
                                                                                            int k, int m) {
    const int d = k * m;
    auto out = new_complex_double_polynomial(d * d);
    Complex* values = out->row(0);
    if (gpu_mode_) {
        VELMORA_CONTEXT_ON(*cuda_job_queue_, "gpu", "extract_complex_double_diagonals",
                          executor.extract_complex_double_diagonals(matrix, values, k, m));
    } else {
        direct_runner_->extract_complex_double_diagonals(matrix, values, k, m);
    }
    return out;
}

std::unique_ptr<DoublePolynomial> CKKSEngineContext::extract_double_diagonals(const std::vector<double>& matrix,
                                                                              int k, int m) {
    if (!gpu_mode_) return extract_double_diagonals(matrix.data(), k, m);
    auto device_matrix = defer(new_double_polynomial(static_cast<int>(matrix.size())));
    current_stream()->copy_to_device(matrix.data(), device_matrix->row(0), matrix.size());
    return extract_double_diagonals(device_matrix->row(0), k, m);
}

std::unique_ptr<ComplexDoublePolynomial> CKKSEngineContext::extract_complex_double_diagonals(
    const std::vector<Complex>& matrix, int k, int m) {
    if (!gpu_mode_) return extract_complex_double_diagonals(matrix.data(), k, m);
    auto device_matrix = defer(new_complex_double_polynomial(static_cast<int>(matrix.size())));
    current_stream()->copy_to_device(matrix.data(), device_matrix->row(0), matrix.size());
    return extract_complex_double_diagonals(device_matrix->row(0), k, m);
}

}  // namespace tamrel::fhe
