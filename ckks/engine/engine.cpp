/*
 * Sets up the engine's mode flags and context, moves objects between host and device through that
 * context, and counts or drops temporaries held in four lists. The flags, fixed at construction,
 * decide which device calls are allowed.
 */
#include "ckks/engine/engine.hpp"

#include <stdexcept>

#include "ckks/context/context.hpp"

namespace tamrel::fhe {

CKKSEngine::CKKSEngine(const CKKSConfig& config) : CKKSEngine(config, nullptr) {}

// Base classes are built first, so parameters_ is ready for the flags. The fhe:: qualifier is
// needed because the member gpu_mode() hides the constant.
CKKSEngine::CKKSEngine(const CKKSConfig& config, const RandomSeed* seed)
    : CKKSEngineChecks(config),
      graph_mode_(parameters_.mode() == parallel_mode),
      gpu_mode_(parameters_.mode() == fhe::gpu_mode),
      context_(std::make_unique<CKKSEngineContext>(config, seed)) {}

// The context goes first (its destructor drops queued work), then whatever a failed operation left behind.
CKKSEngine::~CKKSEngine() = default;

int CKKSEngine::device_id() const {
    if (!gpu_mode_) throw std::runtime_error(not_gpu_mode_message);
    return context_->current_device();
}

// Has no mode check, since CPU and parallel modes place their operands through it.
void CKKSEngine::to_cpu(CudaData& object) { context_->to_host(object); }

void CKKSEngine::to_cuda(CudaData& object) {
    if (!gpu_mode_) throw std::runtime_error(not_gpu_mode_message);
    context_->to_device_simple(object);
}

std::string CKKSEngine::mode() const {
    if (gpu_mode_) return "gpu";
    if (graph_mode_) return "parallel";
    return "cpu";
}

// Pointers must not be null. If a move throws, earlier objects stay moved.
void CKKSEngine::place_inputs_on_device(std::initializer_list<CudaData*> objects) {
    const bool gpu = mode() == "gpu";
    for (CudaData* object : objects) {
        if (gpu) {
            to_cuda(*object);
        } else {
            to_cpu(*object);
        }
    }
}

void CKKSEngine::release_operation_temporaries() {
    temporary_data_.clear();
    temporary_texts_.clear();
    temporary_plain_matrices_.clear();
    temporary_light_plain_matrices_.clear();
}

std::size_t CKKSEngine::temporary_count() const {
    return temporary_data_.size() + temporary_texts_.size() + temporary_plain_matrices_.size() +
           temporary_light_plain_matrices_.size();
}

}  // namespace tamrel::fhe
