#include "velmora/core/polynomial.hpp"
#include "velmora/core/row_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace tamrel::fhe {
namespace {

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Past the store's first bound (256 MB), in a row size no other test uses, with the store first filled by rows of
// another size (as earlier work leaves it): every row taken back is one of the reserved ones, already touched, so
// filling them costs next to no page faults (fresh rows cost one per page).
TEST(Polynomial, ReservedRowsComeBackWarm) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "rows are not kept under AddressSanitizer";
#endif
    constexpr std::size_t words = (std::size_t{1} << 16) + 8;
    constexpr std::size_t count = 600;
    constexpr std::size_t pages = count * words * 8 / 4096;
    std::vector<std::uint64_t*> others;
    for (std::size_t i = 0; i < count; ++i) others.push_back(allocate_row<std::uint64_t>(words + 8));
    for (std::uint64_t* row : others) free_row(row);
    const RowReservation reservation = reserve_rows(words, count * words * 8);
    std::vector<std::uint64_t*> rows;
    rows.reserve(count);
    const long before = minor_faults();
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back(allocate_row<std::uint64_t>(words));
        std::memset(rows.back(), 0xa5, words * 8);
    }
    const long faults = minor_faults() - before;
    for (std::uint64_t* row : rows) free_row(row);
    EXPECT_LT(faults, static_cast<long>(pages / 20));
}

// A reservation past the store's first bound keeps its rows while it is held; let go, the store falls back to the
// larger bound still held, then to the first one, and the rows beyond it go. A reservation moved over another one
// holds its own bound before the other's goes.
TEST(Polynomial, ReservedRowsGoOnceTheReservationIsLetGo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "rows are not kept under AddressSanitizer";
#endif
    constexpr std::size_t first_bound = std::size_t{256} << 20;
    constexpr std::size_t words = (std::size_t{1} << 16) + 16;
    constexpr std::size_t row = words * 8;
    RowReservation large = reserve_rows(words, 700 * row);
    EXPECT_GE(detail::row_bytes().kept, 700 * row);
    {
        RowReservation smaller = reserve_rows(words, 600 * row);
        large = std::move(smaller);
        EXPECT_GT(detail::row_bytes().kept, first_bound);
        EXPECT_LE(detail::row_bytes().kept, 600 * row);
    }
    large = RowReservation();
    EXPECT_LE(detail::row_bytes().kept, first_bound);
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Rows too small to keep, freed with one in eight still held: the C allocator keeps the holes unless told to give
// their pages back, which a process that dropped its keys needs.
TEST(Polynomial, FreedRowsGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizers' allocators keep their own pools";
#endif
    constexpr std::size_t words = 4096;  // 32 KB: below the store's rows
    constexpr std::size_t count = 8192;  // 256 MB
    std::vector<std::uint64_t*> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back(allocate_row<std::uint64_t>(words));
        std::memset(rows.back(), 0x5a, words * 8);
    }
    const long held = resident_bytes();
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 8 != 0) free_row(std::exchange(rows[i], nullptr));
    }
    EXPECT_LT(resident_bytes(), held - (long{128} << 20));
    for (std::uint64_t* r : rows) free_row(r);
}

TEST(Polynomial, IdentityAndSizes) {
    Polynomial p(2, 3, DataFlag::ntt, 16);
    EXPECT_EQ(p.data(), p.row(0));
    EXPECT_EQ(p.source_polynomial(), &p);
    EXPECT_EQ(p.nbytes(), 24u * 16 + 104);
    EXPECT_EQ(*p.row_pointers(1), p.row(1));
    EXPECT_EQ(p.device_row_pointers(0), nullptr);

    DoublePolynomial d(16);
    EXPECT_EQ(d.data(), d.block());
    EXPECT_EQ(d.nbytes(), 8u * 16 + 56);
    EXPECT_EQ(d.flags(), DataFlag::light);
    ComplexDoublePolynomial c(16);
    EXPECT_EQ(c.nbytes(), 16u * 16 + 56);
    EXPECT_EQ(c.block()[15], std::complex<double>(0, 0));
}

TEST(Polynomial, ChainIndexReportsLow16Bits) {
    Polynomial p(0x12345, 1, DataFlag::none, 4);
    EXPECT_EQ(p.chain_index(), 0x2345);
}

TEST(PolynomialView, SuffixAndIndexList) {
    Polynomial p(0, 4, DataFlag::ntt, 8);
    PolynomialView suffix(p, 2, 2);
    EXPECT_EQ(suffix.row_count(), 2);
    EXPECT_EQ(suffix.row(0), p.row(2));
    EXPECT_EQ(suffix.data(), p.data());
    EXPECT_EQ(suffix.chain_index(), 2);
    PolynomialView empty(p, 4, 4);
    EXPECT_EQ(empty.row_count(), 0);
    PolynomialView list(p, 1, std::vector<int>{3, 0});
    EXPECT_EQ(list.row(0), p.row(3));
    EXPECT_EQ(list.row(1), p.row(0));
    EXPECT_EQ(*list.row_pointers(1), p.row(0));
    EXPECT_THROW(PolynomialView(p, 1, 5), std::out_of_range);
}

TEST(PolynomialView, CacheKeepsOneViewPerChain) {
    Polynomial p(0, 4, DataFlag::none, 8);
    auto* v = p.store_view(1, std::make_unique<PolynomialView>(p, 1, 1));
    EXPECT_EQ(p.cached_view(1), v);
    EXPECT_EQ(p.store_view(1, std::make_unique<PolynomialView>(p, 1, 1)), v);
    EXPECT_EQ(v->source_polynomial(), &p);
    PolynomialView of_view(*v, 2, 1);
    EXPECT_EQ(of_view.source_polynomial(), &p);
    EXPECT_EQ(p.cached_view(2), nullptr);
}

}  // namespace
}  // namespace tamrel::fhe
