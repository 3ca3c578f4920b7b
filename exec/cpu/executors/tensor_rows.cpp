// The tensor product in each host executor's form: rows in quarters as items.

#include "velmora/exec/cpu/executors/tensor_rows.hpp"

#include <utility>

#include "velmora/exec/cpu/executors/direct_runner.hpp"
#include "velmora/exec/cpu/executors/job_graph.hpp"
#include "velmora/exec/cpu/jobs/job.hpp"
#include "velmora/exec/cpu/kernels/tensor_products.hpp"

namespace tamrel::fhe {

namespace {

// Row parts as the items. The job follows the writers of the operands, and later jobs wait for it on each output
// alone.
ItemWork tensor_items(const TensorRows& rows, int n) {
    const int parts = detail::row_parts(n);
    auto body = [rows, n, parts](int item, int) {
        const int i = item / parts;
        const int part = item % parts;
        const int begin = part * (n / parts);
        const int end = part + 1 == parts ? n : (part + 1) * (n / parts);
        const auto r = static_cast<std::size_t>(i);
        cpu_mont_tensor(rows.a0->row(i) + begin, rows.a1->row(i) + begin, rows.b0->row(i) + begin,
                        rows.b1->row(i) + begin, rows.o0->row(i) + begin, rows.o1->row(i) + begin,
                        rows.o2->row(i) + begin, rows.q[r], rows.k[r], end - begin, rows.around_caches);
    };
    std::vector<const void*> reads = {storage_identity(rows.a0), storage_identity(rows.a1)};
    if (rows.b0 != rows.a0 || rows.b1 != rows.a1) {
        reads.push_back(storage_identity(rows.b0));
        reads.push_back(storage_identity(rows.b1));
    }
    ItemWork work;
    work.count = rows.limbs * parts;
    work.body = std::move(body);
    work.reads = std::move(reads);
    work.written = {storage_identity(rows.o0), storage_identity(rows.o1), storage_identity(rows.o2)};
    work.barrier = false;
    return work;
}

}  // namespace

void DirectRunner::tensor_product(const TensorRows& rows) const { run_items(tensor_items(rows, coeff_count_)); }

void JobGraph::tensor_product(const TensorRows& rows) { run_items(tensor_items(rows, coeff_count())); }

}  // namespace tamrel::fhe
