#pragma once

// An independent encoder of images in versions 3, 4 and 5, written from the layout tables: the tests build
// hand-made and deliberately malformed images with it, with or without a correct checksum.

#include <cstdint>
#include <vector>

#include "velmora/core/data.hpp"
#include "velmora/core/data_format.hpp"

namespace tamrel::fhe::testing_data {

struct HandRecord {
    std::uint16_t flags = 0;
    std::uint16_t chain_index = 0;
    std::uint8_t level = 0;
    std::uint8_t rows = 0;
    std::vector<std::vector<std::uint64_t>> polynomials;  // each rows·N words, row after row
    std::vector<std::int32_t> extras;
    std::int64_t checksum_offset = 0;  // added to the correct checksum
};

struct HandImage {
    int version = 5;
    std::uint8_t mark = 1;
    DataType type{};
    DataFormat format{};
    std::vector<std::uint8_t> types;  // defaults to `type` for every record when empty
    std::vector<std::int32_t> extras;
    std::vector<HandRecord> records;
};

inline void put(std::vector<unsigned char>& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline std::uint64_t hand_checksum(const HandRecord& r, int version) {
    std::uint64_t sum = r.polynomials.size();
    for (const auto& poly : r.polynomials) {
        for (std::uint64_t w : poly) sum += w;
    }
    sum += r.flags;
    sum += version == 5 ? r.chain_index : (r.chain_index & 0xFF);
    if (version != 3) sum += r.level;
    sum += r.rows;
    sum += r.extras.size();
    for (std::int32_t e : r.extras) sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(e));
    return sum + static_cast<std::uint64_t>(r.checksum_offset);
}

inline std::vector<unsigned char> encode(const HandImage& image) {
    std::vector<unsigned char> out;
    const int v = image.version;
    put(out, static_cast<std::uint16_t>(v), 2);
    out.push_back(image.mark);
    out.push_back(to_byte(image.type));
    out.push_back(image.format.preset);
    if (v == 5) out.push_back(image.format.log_slot_count);
    out.push_back(image.format.log_coeff_count);
    out.push_back(image.format.special_prime_count);
    std::vector<std::uint8_t> types = image.types;
    if (types.empty()) types.assign(image.records.size(), to_byte(image.type));
    put(out, types.size(), 2);
    put(out, image.extras.size(), 4);
    out.insert(out.end(), types.begin(), types.end());
    for (std::int32_t e : image.extras) put(out, static_cast<std::uint32_t>(e), 4);
    for (const HandRecord& r : image.records) {
        put(out, r.flags, 2);
        put(out, r.chain_index, v == 5 ? 2 : 1);
        if (v != 3) out.push_back(r.level);
        out.push_back(r.rows);
        out.push_back(static_cast<std::uint8_t>(r.polynomials.size()));
        put(out, r.extras.size(), 4);
        put(out, hand_checksum(r, v), 8);
        for (const auto& poly : r.polynomials) {
            for (std::uint64_t w : poly) put(out, w, 8);
        }
        for (std::int32_t e : r.extras) put(out, static_cast<std::uint32_t>(e), 4);
    }
    return out;
}

/// The record of a Data object in the hand encoder's terms.
inline HandRecord hand_record(const Data& d, std::vector<std::int32_t> extras = {}) {
    HandRecord r;
    r.flags = to_bits(d.flags());
    r.chain_index = d.chain_index();
    r.level = d.level();
    r.rows = d.row_count();
    for (int p = 0; p < d.polynomial_count(); ++p) {
        std::vector<std::uint64_t> words;
        for (int i = 0; i < d.row_count(); ++i) {
            words.insert(words.end(), d.polynomial(p)->row(i), d.polynomial(p)->row(i) + d.coeff_count());
        }
        r.polynomials.push_back(std::move(words));
    }
    r.extras = std::move(extras);
    return r;
}

}  // namespace tamrel::fhe::testing_data
