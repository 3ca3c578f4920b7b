// TarvoEngineCore: construction, factories, views and the row helpers every operation shares.

#include <stdexcept>

#include "matrix/tarvo_engine_core.hpp"

namespace tamrel::fhe {

namespace {

// Hands back the reference it was given, so the mode check can sit inside the constructor's
// initializer list and throw before parameters_ is built from the configuration.
const TarvoConfig& supported(const TarvoConfig& config) {
    // The worker-pool and device executors are not driven by this core; refusing their modes keeps every
    // primitive ordered on the calling thread.
    if (config.mode != cpu_mode) throw std::invalid_argument("Not supported mode");
    return config;
}

}  // namespace

// The initializers of cache_, random_ and runner_ read parameters_. Members are initialized in the
// order of their declaration, so parameters_ has to stay declared ahead of all three.
TarvoEngineCore::TarvoEngineCore(const TarvoConfig& config)
    : parameters_(supported(config)),
      cache_(parameters_),
      random_(1, parameters_.coefficient_count()),
      runner_(parameters_.log_dimension(), parameters_.log_depth_count()) {}

// Swaps the job graph the runner works with; zero threads leaves it without one. A negative count
// throws before anything changes, so the previous graph stays attached.
void TarvoEngineCore::use_job_graph(int thread_count) {
    if (thread_count < 0) throw std::invalid_argument("The thread count must not be negative.");
    // The runner holds a plain pointer while graph_ owns the object. Detaching first means the
    // runner is not left with a pointer to a destroyed graph, even if building the new one throws.
    runner_.set_job_graph(nullptr);
    graph_.reset();
    if (thread_count == 0) return;
    graph_ = std::make_unique<JobGraph4D>(thread_count, parameters_.log_dimension(), parameters_.log_depth_count());
    runner_.set_job_graph(graph_.get());
}

// Builds the header from the parameters and flags, then picks the class that matches the type. All
// typed factories below go through here.
std::unique_ptr<Data4D> TarvoEngineCore::new_data(DataType type, DataFlag flags, int chain_index, int count) const {
    // Plaintexts and ciphertexts keep the full height even when key_form is set. Other types with
    // that flag get a log_height of 0, which means a height of 1.
    const bool key_layout = is_key_form(flags) && type != DataType::unit_plaintext && type != DataType::unit_ciphertext;
    Data4DHeader header;
    header.data_type = type;
    header.flags = flags;
    header.preset = parameters_.preset();
    header.log_dimension = static_cast<std::uint8_t>(parameters_.log_dimension());
    header.log_height = static_cast<std::uint8_t>(key_layout ? 0 : parameters_.log_height());
    header.depth_size = static_cast<std::uint16_t>(parameters_.depth_size());
    header.special_prime_count = static_cast<std::uint8_t>(parameters_.special_prime_count());
    header.chain_index = static_cast<std::uint16_t>(chain_index);
    // The level depends on the rescaled flag and the row count on the extended flag, so flags must
    // be final before this point. The casts to eight bits do not check the range: a row count must
    // not exceed 255.
    header.level = static_cast<std::uint8_t>(parameters_.level(chain_index, is_rescaled(flags)));
    header.row_count = static_cast<std::uint8_t>(parameters_.prime_count(chain_index, is_extended(flags)));
    switch (type) {
        case DataType::unit_plaintext: return std::make_unique<Plaintext4D>(header, count);
        case DataType::unit_ciphertext: return std::make_unique<Ciphertext4D>(header, count);
        case DataType::secret_key: return std::make_unique<SecretKey4D>(header, count);
        case DataType::key_switching_key: return std::make_unique<KeySwitchingKey4D>(header, count);
        // Types not listed above become a KeySwitcher4D. A type with its own class needs its own
        // case, because the casts in the typed factories rely on this pairing.
        default: return std::make_unique<KeySwitcher4D>(header, count);
    }
}

template <class T>
static std::unique_ptr<T> downcast(std::unique_ptr<Data4D> data) {
    // The cast is unchecked. It holds because each factory passes the DataType whose case in
    // new_data builds exactly T; release() then moves ownership to the typed pointer.
    return std::unique_ptr<T>(static_cast<T*>(data.release()));
}

std::unique_ptr<Plaintext4D> TarvoEngineCore::new_plaintext(DataFlag flags, int chain_index, int count) const {
    return downcast<Plaintext4D>(new_data(DataType::unit_plaintext, flags, chain_index, count));
}

std::unique_ptr<Ciphertext4D> TarvoEngineCore::new_ciphertext(DataFlag flags, int chain_index, int count) const {
    return downcast<Ciphertext4D>(new_data(DataType::unit_ciphertext, flags, chain_index, count));
}

std::unique_ptr<SecretKey4D> TarvoEngineCore::new_secret_key(DataFlag flags, int chain_index, int count) const {
    return downcast<SecretKey4D>(new_data(DataType::secret_key, flags, chain_index, count));
}

std::unique_ptr<KeySwitchingKey4D> TarvoEngineCore::new_key_switching_key(DataFlag flags, int chain_index,
                                                                          int count) const {
    return downcast<KeySwitchingKey4D>(new_data(DataType::key_switching_key, flags, chain_index, count));
}

std::unique_ptr<KeySwitcher4D> TarvoEngineCore::new_key_switcher(DataFlag flags, int chain_index, int count) const {
    return downcast<KeySwitcher4D>(new_data(DataType::key_switcher, flags, chain_index, count));
}

// Unlike new_data, this takes the row count from the caller and passes the full height whatever
// the flags say, so a key layout is signalled by the flag alone.
TarvoEngineCore::PolyPtr TarvoEngineCore::new_polynomial(int chain_index, int row_count, DataFlag flags) const {
    return std::make_unique<Polynomial4D>(chain_index, static_cast<std::uint8_t>(row_count), flags,
                                          parameters_.dimension(), parameters_.height(), parameters_.depth_size());
}

TarvoEngineCore::PolyPtr TarvoEngineCore::new_chain_polynomial(int chain_index, bool key_layout) const {
    return new_polynomial(chain_index, parameters_.prime_count(chain_index),
                          key_layout ? DataFlag::key_form : DataFlag{});
}

// The extended flag and the extended prime count are set together here; length and row logic
// elsewhere can then trust the flag to describe the rows.
TarvoEngineCore::PolyPtr TarvoEngineCore::new_extended_polynomial(int chain_index, bool key_layout) const {
    return new_polynomial(chain_index, parameters_.prime_count(chain_index, true),
                          key_layout ? DataFlag::extended | DataFlag::key_form : DataFlag::extended);
}

// The second argument tells the view by how many primes the two chain indices differ, so that
// polynomial i can be used at chain_index instead of the index data was made for.
std::unique_ptr<Polynomial4DView> TarvoEngineCore::view(const Data4D& data, int i, int chain_index) const {
    return std::make_unique<Polynomial4DView>(data.polynomial(i),
                                              parameters_.prime_count_difference(data.chain_index(), chain_index));
}

// The member pointer lets one body serve both text types. The copy's shape comes from this core's
// parameters, so x must belong to a core of the same dimensions.
template <class Text>
static std::unique_ptr<Text> clone_text(const TarvoEngineCore& core, const Text& x,
                                        std::unique_ptr<Text> (TarvoEngineCore::*make)(DataFlag, int, int) const) {
    auto y = (core.*make)(x.flags(), x.chain_index(), x.polynomial_count());
    for (int i = 0; i < x.polynomial_count(); ++i) core.runner().copy(x.polynomial(i), y->polynomial(i), x.row_count());
    return y;
}

std::unique_ptr<Plaintext4D> TarvoEngineCore::clone(const Plaintext4D& p) const {
    return clone_text(*this, p, &TarvoEngineCore::new_plaintext);
}

std::unique_ptr<Ciphertext4D> TarvoEngineCore::clone(const Ciphertext4D& x) const {
    return clone_text(*this, x, &TarvoEngineCore::new_ciphertext);
}

int TarvoEngineCore::length(const PolyInterface& p) const {
    return is_key_form(p.flags()) ? parameters_.short_coefficient_count() : parameters_.coefficient_count();
}

// Only b may be the short operand next to a full a: its words are then reused along the height. In
// the other branch the length comes from a, so a short a with a full b would cover just the short
// word count.
void TarvoEngineCore::multiply(const PolyInterface& a, const PolyInterface& b, const PolyInterface& out, int c,
                               int count) const {
    const TarvoPrecomputedParameters& p = parameters_;
    if (is_key_form(b.flags()) && !is_key_form(a.flags())) {
        runner_.mont_mult_tiled_by_height(a, b, out, p.moduli.at(c, false), p.montgomery_constants.at(c, false),
                                          count);
    } else {
        runner_.mont_mult(a, b, out, p.moduli.at(c, false), p.montgomery_constants.at(c, false), count, length(a));
    }
}

// The word count comes from a alone, so b and out must have the same layout as a. The index c
// selects the moduli for the first of the count rows.
void TarvoEngineCore::add_rows(const PolyInterface& a, const PolyInterface& b, const PolyInterface& out, int c,
                               int count) const {
    runner_.mont_add_reduce_2q_to_q(a, b, out, parameters_.double_moduli.at(c, false), parameters_.moduli.at(c, false),
                                    count, length(a));
}

void TarvoEngineCore::subtract_rows(const PolyInterface& a, const PolyInterface& b, const PolyInterface& out, int c,
                                    int count) const {
    runner_.mont_sub_reduce_2q_to_q(a, b, out, parameters_.double_moduli.at(c, false), parameters_.moduli.at(c, false),
                                    count, length(a));
}

}  // namespace tamrel::fhe
