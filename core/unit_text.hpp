#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "velmora/core/data.hpp"

namespace tamrel::fhe {

/// One unit (one slot-count block) of a plaintext-like or ciphertext-like text: a Data with a long-double scale.
class UnitText : public Data, public TextInterface {
public:
    UnitText(PolynomialList polynomials, DataType data_type, DataFlag flags, std::uint8_t preset,
             std::uint8_t log_slot_count, std::uint8_t log_coeff_count, std::uint8_t special_prime_count,
             std::uint16_t chain_index, std::uint8_t level, std::uint8_t row_count, int coeff_count,
             long double scale);
    ~UnitText() override;

    long double scale() const override { return scale_; }
    void set_scale(long double scale) { scale_ = scale; }
    int size() const override { return 1; }

    /// Data's size plus 16 for the scale.
    std::size_t nbytes() const override;
    /// 34 + 8·P·R·N + 4·(L + 1), L the length of the scale's text.
    std::size_t serialized_nbytes() const override;
    /// Every polynomial, the scale text as extras.
    RawData make_raw_data() override;

protected:
    long double scale_;
};

/// An encoded plaintext unit: one polynomial.
class UnitPlaintext : public UnitText {
public:
    static constexpr DataType type = DataType::unit_plaintext;
    UnitPlaintext(PolynomialList polynomials, DataFlag flags, std::uint8_t preset, std::uint8_t log_slot_count,
                  std::uint8_t log_coeff_count, std::uint8_t special_prime_count, std::uint16_t chain_index,
                  std::uint8_t level, std::uint8_t row_count, int coeff_count, long double scale);
    ~UnitPlaintext() override;

    std::string type_name() const override { return "unit plaintext"; }
    std::size_t serialized_nbytes() const override;
    /// The first polynomial only, with the scale text.
    RawData make_raw_data() override;

    /// "Polynomial count mismatch" unless one polynomial; the scale text's errors otherwise.
    static std::unique_ptr<UnitPlaintext> from_raw_data(RawData& record);
    static std::unique_ptr<UnitPlaintext> read(const std::string& path);
    static std::unique_ptr<UnitPlaintext> deserialize(const void* buffer, std::size_t size);
};

/// A single-prime plaintext unit: one polynomial of one row (flag 64).
class UnitLightPlaintext : public UnitText {
public:
    static constexpr DataType type = DataType::unit_light_plaintext;
    UnitLightPlaintext(PolynomialList polynomials, DataFlag flags, std::uint8_t preset, std::uint8_t log_slot_count,
                       std::uint8_t log_coeff_count, std::uint8_t special_prime_count, std::uint16_t chain_index,
                       std::uint8_t level, std::uint8_t row_count, int coeff_count, long double scale);
    ~UnitLightPlaintext() override;

    std::string type_name() const override { return "unit light plaintext"; }
    std::size_t serialized_nbytes() const override;
    RawData make_raw_data() override;

    static std::unique_ptr<UnitLightPlaintext> from_raw_data(RawData& record);
    static std::unique_ptr<UnitLightPlaintext> read(const std::string& path);
    static std::unique_ptr<UnitLightPlaintext> deserialize(const void* buffer, std::size_t size);
};

/// A ciphertext unit: two polynomials, three after a multiplication until relinearized.
class UnitCiphertext : public UnitText {
public:
    static constexpr DataType type = DataType::unit_ciphertext;
    UnitCiphertext(PolynomialList polynomials, DataFlag flags, std::uint8_t preset, std::uint8_t log_slot_count,
                   std::uint8_t log_coeff_count, std::uint8_t special_prime_count, std::uint16_t chain_index,
                   std::uint8_t level, std::uint8_t row_count, int coeff_count, long double scale);
    ~UnitCiphertext() override;

    std::string type_name() const override { return "unit ciphertext"; }

    /// "Polynomial count mismatch" unless two or three polynomials.
    static std::unique_ptr<UnitCiphertext> from_raw_data(RawData& record);
    static std::unique_ptr<UnitCiphertext> read(const std::string& path);
    static std::unique_ptr<UnitCiphertext> deserialize(const void* buffer, std::size_t size);
};

/// One party's share of a multiparty decryption. Its scale is always 1.0 and is not stored.
class UnitDecryptedShare : public UnitText {
public:
    static constexpr DataType type = DataType::unit_decrypted_share;
    UnitDecryptedShare(PolynomialList polynomials, DataFlag flags, std::uint8_t preset, std::uint8_t log_slot_count,
                       std::uint8_t log_coeff_count, std::uint8_t special_prime_count, std::uint16_t chain_index,
                       std::uint8_t level, std::uint8_t row_count, int coeff_count, long double scale = 1.0L);
    ~UnitDecryptedShare() override;

    std::string type_name() const override { return "decrypted share"; }
    /// Data's: no scale text.
    std::size_t serialized_nbytes() const override;
    RawData make_raw_data() override;

    /// Scale 1.0; the extras are not read. "Polynomial count mismatch" for a record without polynomials.
    static std::unique_ptr<UnitDecryptedShare> from_raw_data(RawData& record);
    static std::unique_ptr<UnitDecryptedShare> read(const std::string& path);
    static std::unique_ptr<UnitDecryptedShare> deserialize(const void* buffer, std::size_t size);
};

}  // namespace tamrel::fhe
