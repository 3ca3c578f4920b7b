#pragma once

// Where the core's primitives go: the GPU runner while the core routes to the device, the in-thread executor
// otherwise (encoding and decoding clear the device routing for their host conversions). Both offer one
// vocabulary, so each operation of the core is written once.

#include <memory>
#include <utility>

#include "velmora/matrix/direct_runner_4d.hpp"
#include "velmora/matrix/gpu_runner_4d.hpp"

namespace tamrel::fhe {

class Runner4D {
public:
    Runner4D(int log_dimension, int log_depth_count) : direct_(log_dimension, log_depth_count) {}

    /// From now on the device primitives go to `gpu` (null: none); routing to it starts with set_on_device.
    void set_gpu(std::unique_ptr<GpuRunner4D> gpu) { gpu_ = std::move(gpu); }
    void set_on_device(bool on) const noexcept { on_device_ = on && gpu_ != nullptr; }
    bool on_device() const noexcept { return on_device_; }
    bool has_gpu() const noexcept { return gpu_ != nullptr; }

    const DirectRunner4D& direct() const noexcept { return direct_; }
    void set_job_graph(JobGraph4D* graph) noexcept { direct_.set_job_graph(graph); }
    int coefficient_count() const noexcept { return direct_.coefficient_count(); }
    int short_coefficient_count() const noexcept { return direct_.short_coefficient_count(); }

#define VELMORA_RUNNER_4D_ROUTE(name)                                        \
    template <class... A>                                                    \
    void name(A&&... args) const {                                           \
        if (on_device_) {                                                    \
            gpu_->name(std::forward<A>(args)...);                            \
        } else {                                                             \
            direct_.name(std::forward<A>(args)...);                          \
        }                                                                    \
    }
    VELMORA_RUNNER_4D_ROUTE(mont_enter)
    VELMORA_RUNNER_4D_ROUTE(make_signed)
    VELMORA_RUNNER_4D_ROUTE(add_tiled)
    VELMORA_RUNNER_4D_ROUTE(reduce_2q_to_q)
    VELMORA_RUNNER_4D_ROUTE(sub_tiled)
    VELMORA_RUNNER_4D_ROUTE(mont_mult)
    VELMORA_RUNNER_4D_ROUTE(mont_mult_tiled_by_height)
    VELMORA_RUNNER_4D_ROUTE(mont_enter_tiled)
    VELMORA_RUNNER_4D_ROUTE(mont_enter_tiled_add)
    VELMORA_RUNNER_4D_ROUTE(mont_sub_reduce_2q_to_q)
    VELMORA_RUNNER_4D_ROUTE(mont_mult_add)
    VELMORA_RUNNER_4D_ROUTE(mont_sub_enter)
    VELMORA_RUNNER_4D_ROUTE(mont_sub_tiled_enter)
    VELMORA_RUNNER_4D_ROUTE(mont_enter_exit)
    VELMORA_RUNNER_4D_ROUTE(mont_add_reduce_2q_to_q)
    VELMORA_RUNNER_4D_ROUTE(make_unsigned_reduce_2q_to_q)
    VELMORA_RUNNER_4D_ROUTE(tile_unsigned_reduce_2q_to_q)
    VELMORA_RUNNER_4D_ROUTE(negate_make_unsigned)
    VELMORA_RUNNER_4D_ROUTE(mont_mult_add_pair)
    VELMORA_RUNNER_4D_ROUTE(mont_mat_mul)
    VELMORA_RUNNER_4D_ROUTE(width_ntt)
    VELMORA_RUNNER_4D_ROUTE(width_length2)
    VELMORA_RUNNER_4D_ROUTE(height_ntt)
    VELMORA_RUNNER_4D_ROUTE(depth_ntt)
    VELMORA_RUNNER_4D_ROUTE(zero_fill)
    VELMORA_RUNNER_4D_ROUTE(copy)
    VELMORA_RUNNER_4D_ROUTE(copy_tiled_by_height)
    VELMORA_RUNNER_4D_ROUTE(transpose_matrix)
    VELMORA_RUNNER_4D_ROUTE(width_rotate_polynomial)
    VELMORA_RUNNER_4D_ROUTE(height_rotate_polynomial)
    VELMORA_RUNNER_4D_ROUTE(depth_rotate_polynomial)
#undef VELMORA_RUNNER_4D_ROUTE

    // Host conversions of encoding and decoding: always in-thread.
    template <class... A>
    void round(A&&... args) const { direct_.round(std::forward<A>(args)...); }
    template <class... A>
    void cast_int64_to_double(A&&... args) const { direct_.cast_int64_to_double(std::forward<A>(args)...); }
    double max_absolute(const double* values) const { return direct_.max_absolute(values); }
    template <class... A>
    void double_to_rns(A&&... args) const { direct_.double_to_rns(std::forward<A>(args)...); }
    template <class... A>
    void rns_to_double(A&&... args) const { direct_.rns_to_double(std::forward<A>(args)...); }

private:
    DirectRunner4D direct_;
    std::unique_ptr<GpuRunner4D> gpu_;
    mutable bool on_device_ = false;
};

}  // namespace tamrel::fhe
