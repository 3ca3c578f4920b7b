/*
 * Cuts modular arithmetic and range conversions on residue rows into CPU tasks, one slice of one
 * limb each. In each make_tasks the lambda gets limb i, slice start s and length m, adds s to the
 * row pointers and takes the constants by i. The jobs differ mainly in the rows they use: row i,
 * row i plus an offset, or one fixed row shared by all limbs. The writes_by_row methods describe
 * the same row choices to reads_own_rows, so a row expression changed in make_tasks must be
 * changed there too.
 */
#include "velmora/exec/cpu/jobs/montgomery_jobs.hpp"

namespace tamrel::fhe {

// The offsets move the inputs only; output and constants start at 0. With offset_a = 3, limb 2
// reads row 5 of in[0], works with q[2] and k[2], and writes row 2.
std::vector<std::unique_ptr<Task>> MontMultJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontMultTask>(in[0]->row(i + offset_a) + s, in[1]->row(i + offset_b) + s,
                                              out->row(i) + s, q[i], k[i], m);
    });
}

// Same rows as MontMultJob. The addition brings in twice_q, which goes before q in the argument
// list.
std::vector<std::unique_ptr<Task>> MontMultAddJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontMultAddTask>(in[0]->row(i + offset_a) + s, in[1]->row(i + offset_b) + s,
                                                 out->row(i) + s, twice_q[i], q[i], k[i], m);
    });
}

// Input and output have separate offsets, while c, q and k are indexed from 0 whatever the offsets
// are, so the tables must begin at the job's first limb.
std::vector<std::unique_ptr<Task>> MontEnterJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontEnterTask>(in[0]->row(i + offset_in) + s, out->row(i + offset_out) + s, c[i],
                                               q[i], k[i], m);
    });
}

// Builds the same task as MontEnterJob, but the input row does not move with i. With limbs = 3 and
// offset_out = 4, row_in is converted three times, into rows 4, 5 and 6, with the constants of
// limbs 0, 1 and 2.
std::vector<std::unique_ptr<Task>> MontEnterTiledJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontEnterTask>(in[0]->row(row_in) + s, out->row(i + offset_out) + s, c[i], q[i],
                                               k[i], m);
    });
}

// Takes the same rows and constants as MontEnterJob; the difference lies wholly in the task's
// kernel, so c must hold the values meant for this operation.
std::vector<std::unique_ptr<Task>> MontEnterExitJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontEnterExitTask>(in[0]->row(i + offset_in) + s, out->row(i + offset_out) + s, c[i],
                                                   q[i], k[i], m);
    });
}

// Has no offsets: limb i reads and writes row i.
std::vector<std::unique_ptr<Task>> MontEnterExitReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontEnterExitReduce2QToQTask>(in[0]->row(i) + s, out->row(i) + s, c[i], q[i], k[i],
                                                              m);
    });
}

// One source row goes into several output rows, each slice with its own limb's c, twice_q, q and
// k.
std::vector<std::unique_ptr<Task>> MontEnterTiledAddJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontEnterAddTask>(in[0]->row(row_in) + s, out->row(i + offset_out) + s, c[i],
                                                  twice_q[i], q[i], k[i], m);
    });
}

// Matches MontEnterTiledAddJob argument for argument; only the task type differs, so a change to
// rows or constants in one usually belongs in both.
std::vector<std::unique_ptr<Task>> MontEnterTiledAddReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontEnterAddReduce2QToQTask>(in[0]->row(row_in) + s, out->row(i + offset_out) + s,
                                                             c[i], twice_q[i], q[i], k[i], m);
    });
}

// in[0] moves with the limb while in[1] stays at row_b, so one row is the second operand for all
// limbs. The operand order matters in a subtraction and must not be swapped.
std::vector<std::unique_ptr<Task>> MontSubTiledEnterJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontSubEnterTask>(in[0]->row(i + offset_a) + s, in[1]->row(row_b) + s,
                                                  out->row(i + offset_out) + s, c[i], twice_q[i], q[i], k[i], m);
    });
}

// Unlike MontSubTiledEnterJob, the second input moves with the limb too, by its own offset_b.
std::vector<std::unique_ptr<Task>> MontSubEnterReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontSubEnterReduce2QToQTask>(in[0]->row(i + offset_a) + s,
                                                             in[1]->row(i + offset_b) + s,
                                                             out->row(i + offset_out) + s, c[i], twice_q[i], q[i],
                                                             k[i], m);
    });
}

// The sum needs neither q nor k, so twice_q is the only table this job reads.
std::vector<std::unique_ptr<Task>> MontAddJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontAddTask>(in[0]->row(i) + s, in[1]->row(i) + s, out->row(i) + s, twice_q[i], m);
    });
}

// Reuses MontAddTask; the tiling comes only from reading row 0 of in[1] for all limbs.
std::vector<std::unique_ptr<Task>> AddTiledJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontAddTask>(in[0]->row(i) + s, in[1]->row(0) + s, out->row(i) + s, twice_q[i], m);
    });
}

// The subtracting counterpart of AddTiledJob, with the shared row chosen by row_b and offsets on
// the other two.
std::vector<std::unique_ptr<Task>> SubTiledJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontSubtractTask>(in[0]->row(i + offset_a) + s, in[1]->row(row_b) + s,
                                                  out->row(i + offset_out) + s, twice_q[i], m);
    });
}

// Takes q after twice_q for the extra reduction. Both are plain words, so exchanging them would
// compile and give wrong residues.
std::vector<std::unique_ptr<Task>> MontAddReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontAddReduce2QToQTask>(in[0]->row(i + offset_a) + s, in[1]->row(i + offset_b) + s,
                                                        out->row(i + offset_out) + s, twice_q[i], q[i], m);
    });
}

std::vector<std::unique_ptr<Task>> MontSubReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MontSubReduce2QToQTask>(in[0]->row(i) + s, in[1]->row(i) + s, out->row(i) + s,
                                                        twice_q[i], q[i], m);
    });
}

// Needs q alone. Equal offsets over one polynomial make it work in place, each task on its own
// slice.
std::vector<std::unique_ptr<Task>> Reduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<Reduce2QToQTask>(in[0]->row(i + offset_in) + s, out->row(i + offset_out) + s, q[i],
                                                 m);
    });
}

// half_q is a table of its own, read by the same limb index as q, so the two must list the limbs
// in the same order.
std::vector<std::unique_ptr<Task>> MakeSignedJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MakeSignedTask>(in[0]->row(i) + s, out->row(i) + s, q[i], half_q[i], m);
    });
}

// Row 0 is read once per limb, and the output rows differ only through q[i].
std::vector<std::unique_ptr<Task>> TileUnsignedJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MakeUnsignedTask>(in[0]->row(0) + s, out->row(i) + s, q[i], m);
    });
}

std::vector<std::unique_ptr<Task>> MakeUnsignedReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MakeUnsignedReduce2QToQTask>(in[0]->row(i) + s, out->row(i) + s, q[i], m);
    });
}

// Uses the task of MakeUnsignedReduce2QToQJob with a fixed source: row_in = 1, offset_out = 2 and
// limbs = 2 send row 1 to rows 2 and 3, under q[0] and q[1].
std::vector<std::unique_ptr<Task>> TileUnsignedReduce2QToQJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<MakeUnsignedReduce2QToQTask>(in[0]->row(row_in) + s, out->row(i + offset_out) + s,
                                                             q[i], m);
    });
}

std::vector<std::unique_ptr<Task>> NegateMakeUnsignedJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<NegateMakeUnsignedTask>(in[0]->row(i) + s, out->row(i) + s, q[i], m);
    });
}

// Both inputs stay at row 0, so the same pair of slices is combined again for each limb, with that
// limb's q.
std::vector<std::unique_ptr<Task>> ConcatenateTileUnsignedJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<ConcatenateMakeUnsignedTask>(in[0]->row(0) + s, in[1]->row(0) + s, out->row(i) + s,
                                                             q[i], m);
    });
}

// Each input is checked by itself and both must pass. If in[0] shares storage with out and
// offset_a = 1, limb 0 reads row 1, which limb 1 writes, so the result would depend on task order.
bool MontMultJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_a; }, [&](int i) { return i; }) &&
           reads_own_rows(1, limbs, [&](int i) { return i + offset_b; }, [&](int i) { return i; });
}

bool MontMultAddJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_a; }, [&](int i) { return i; }) &&
           reads_own_rows(1, limbs, [&](int i) { return i + offset_b; }, [&](int i) { return i; });
}

// The output map carries an offset too. On one polynomial with offsets 0 and 2, two limbs read
// rows 0 and 1 and write 2 and 3, but a third limb would read row 2, which limb 0 writes.
bool MontEnterJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_in; }, [&](int i) { return i + offset_out; });
}

// The read map ignores the limb because all limbs read row_in. If that row were also an output
// row, one limb's write would change what the others still have to read.
bool MontEnterTiledJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int) { return row_in; }, [&](int i) { return i + offset_out; });
}

bool MontEnterExitJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_in; }, [&](int i) { return i + offset_out; });
}

// Both maps are the identity, as make_tasks uses no offsets.
bool MontEnterExitReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; });
}

bool MontEnterTiledAddJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int) { return row_in; }, [&](int i) { return i + offset_out; });
}

bool MontEnterTiledAddReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int) { return row_in; }, [&](int i) { return i + offset_out; });
}

// The two inputs need different maps: the first follows the limb, the second is fixed at row_b.
// Both are compared with the shifted output row.
bool MontSubTiledEnterJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_a; }, [&](int i) { return i + offset_out; }) &&
           reads_own_rows(1, limbs, [&](int) { return row_b; }, [&](int i) { return i + offset_out; });
}

bool MontSubEnterReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_a; }, [&](int i) { return i + offset_out; }) &&
           reads_own_rows(1, limbs, [&](int i) { return i + offset_b; }, [&](int i) { return i + offset_out; });
}

// Limb i touches row i alone in both inputs and the output, so adding in place keeps each limb to
// its own row.
bool MontAddJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; }) &&
           reads_own_rows(1, limbs, [&](int i) { return i; }, [&](int i) { return i; });
}

// The second map is the constant 0. If in[1] were the output polynomial, limb 0 would overwrite
// the row that limbs 1 and up read.
bool AddTiledJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; }) &&
           reads_own_rows(1, limbs, [&](int) { return 0; }, [&](int i) { return i; });
}

bool SubTiledJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_a; }, [&](int i) { return i + offset_out; }) &&
           reads_own_rows(1, limbs, [&](int) { return row_b; }, [&](int i) { return i + offset_out; });
}

// All three offsets take part, so matching one input to the output says nothing about the other.
bool MontAddReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_a; }, [&](int i) { return i + offset_out; }) &&
           reads_own_rows(1, limbs, [&](int i) { return i + offset_b; }, [&](int i) { return i + offset_out; });
}

bool MontSubReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; }) &&
           reads_own_rows(1, limbs, [&](int i) { return i; }, [&](int i) { return i; });
}

bool Reduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i + offset_in; }, [&](int i) { return i + offset_out; });
}

bool MakeSignedJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; });
}

// Row 0 is the source for all limbs, so in place only limb 0 would read the row it writes.
bool TileUnsignedJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int) { return 0; }, [&](int i) { return i; });
}

bool MakeUnsignedReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; });
}

// Same fixed-source case as TileUnsignedJob, with row_in and offset_out in place of row 0 and row
// i.
bool TileUnsignedReduce2QToQJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int) { return row_in; }, [&](int i) { return i + offset_out; });
}

bool NegateMakeUnsignedJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int i) { return i; }, [&](int i) { return i; });
}

// Both inputs are fixed at row 0, and either one sharing storage with the output matters, so each
// gets its own check.
bool ConcatenateTileUnsignedJob::writes_by_row() const {
    return reads_own_rows(0, limbs, [&](int) { return 0; }, [&](int i) { return i; }) &&
           reads_own_rows(1, limbs, [&](int) { return 0; }, [&](int i) { return i; });
}

}  // namespace tamrel::fhe
