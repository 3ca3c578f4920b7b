/*
 * Runs a group of fibers cooperatively on one host thread, in rounds that give barrier semantics
 * without locks. run() prepares a context and stack per fiber and resumes each in turn; a fiber
 * goes back to the scheduler through yield() at a barrier, or from trampoline() when its entry
 * returns. Each switch is announced to the address or thread sanitizer if one is on, since they
 * cannot follow a change of stack by themselves.
 */
#if !defined(TAMREL_REAL_CUDA)

#include "exec/gpu/runtime/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TAMREL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMREL_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TAMREL_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAMREL_FIBER_TSAN 1
#endif
#endif

#if defined(TAMREL_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TAMREL_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tamrel::fhe::gpu::runtime::detail {
namespace {

// Kernel threads need little stack; sanitizer builds enlarge frames, so leave room. Pages are committed on use.
constexpr std::size_t fiber_stack_bytes = 256 * 1024;

// Set for the length of run(); trampoline() takes no arguments and finds its scheduler here.
thread_local FiberScheduler* active_scheduler = nullptr;

// Must come right before the switch, with the bounds of the stack being entered; the save slot
// keeps the fake stack of the one being left.
void start_switch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t size) {
#if defined(TAMREL_FIBER_ASAN)
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}

// Must come first after arriving on a stack. It restores that stack's fake frames and reports the
// bounds of the stack just left.
void finish_switch([[maybe_unused]] void* fake_stack_save, [[maybe_unused]] const void** bottom_old,
                   [[maybe_unused]] std::size_t* size_old) {
#if defined(TAMREL_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#endif
}

void tsan_switch([[maybe_unused]] void* fiber) {
#if defined(TAMREL_FIBER_TSAN)
    // Flag 0 makes the switch a synchronisation point, so accesses by fibers that take turns are
    // not reported as races.
    __tsan_switch_to_fiber(fiber, 0);
#endif
}

}  // namespace

FiberStack::FiberStack(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 10000 becomes 12288, and the guard page
    // brings the mapping to 16384.
    bytes = (bytes + page - 1) / page * page;
    mapping_bytes_ = bytes + page;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) throw std::bad_alloc();
    // Guard page below the stack, which grows downwards: an overflow faults instead of corrupting a neighbour.
    mprotect(mapping_, page, PROT_NONE);
    usable_ = static_cast<char*>(mapping_) + page;
    usable_bytes_ = bytes;
}

FiberStack::~FiberStack() { munmap(mapping_, mapping_bytes_); }

FiberScheduler* FiberScheduler::active() { return active_scheduler; }

void FiberScheduler::run(unsigned int count, Entry entry, Entry prepare, void* argument) {
    while (fibers_.size() < count) fibers_.push_back(std::make_unique<Fiber>());
    entry_ = entry;
    argument_ = argument;
    for (unsigned int i = 0; i < count; ++i) {
        Fiber& f = *fibers_[i];
        if (!f.stack) f.stack = std::make_unique<FiberStack>(fiber_stack_bytes);
        // makecontext only modifies a context that getcontext has filled in.
        getcontext(&f.context);
        f.context.uc_stack.ss_sp = f.stack->base();
        f.context.uc_stack.ss_size = f.stack->size();
        // With no successor context, returning from trampoline() would end the thread, so it
        // leaves through setcontext instead.
        f.context.uc_link = nullptr;
        makecontext(&f.context, &FiberScheduler::trampoline, 0);
        f.finished = false;
        f.fake_stack = nullptr;
#if defined(TAMREL_FIBER_TSAN)
        f.tsan_fiber = __tsan_create_fiber(0);
#endif
    }
#if defined(TAMREL_FIBER_TSAN)
    scheduler_tsan_fiber_ = __tsan_get_current_fiber();
#endif
    active_scheduler = this;
    // A round resumes every unfinished fiber once; each runs to its next barrier or to its end, so after a round
    // every fiber still alive waits at the same barrier and the next round releases it.
    unsigned int live = count;
    // Three fibers with one barrier each take two rounds: the first brings all three to the
    // barrier, the second to their end, and live drops from 3 to 0.
    while (live != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            Fiber& f = *fibers_[i];
            if (f.finished) continue;
            // Runs on the scheduler's stack before every resume, not just the first, so state
            // shared by the fibers can be set for fiber i again.
            prepare(argument, i);
            current_index_ = i;
            resume(f);
            if (f.finished) --live;
        }
    }
    active_scheduler = nullptr;
#if defined(TAMREL_FIBER_TSAN)
    for (unsigned int i = 0; i < count; ++i) {
        __tsan_destroy_fiber(fibers_[i]->tsan_fiber);
        fibers_[i]->tsan_fiber = nullptr;
    }
#endif
}

void FiberScheduler::resume(Fiber& fiber) {
    current_ = &fiber;
    start_switch(&scheduler_fake_stack_, fiber.stack->base(), fiber.stack->size());
    tsan_switch(fiber.tsan_fiber);
    // Comes back here when the fiber yields or finishes; run() tells the two apart by `finished`.
    swapcontext(&scheduler_context_, &fiber.context);
    finish_switch(scheduler_fake_stack_, nullptr, nullptr);
    current_ = nullptr;
}

void FiberScheduler::yield() {
    Fiber& f = *current_;
    start_switch(&f.fake_stack, scheduler_stack_bottom_, scheduler_stack_size_);
    tsan_switch(scheduler_tsan_fiber_);
    swapcontext(&f.context, &scheduler_context_);
    // Runs once the fiber is resumed, and refreshes the scheduler's stack bounds for the next
    // switch back.
    finish_switch(f.fake_stack, &scheduler_stack_bottom_, &scheduler_stack_size_);
}

void FiberScheduler::trampoline() {
    FiberScheduler* s = active_scheduler;
    // A first entry has no fake stack to restore, hence the null. The bounds stored here are what
    // yield() needs later.
    finish_switch(nullptr, &s->scheduler_stack_bottom_, &s->scheduler_stack_size_);
    s->entry_(s->argument_, s->current_index_);
    // Must be set before leaving, or run() would resume a fiber whose entry has returned.
    s->current_->finished = true;
    // Null save slot: this fiber's stack is done with, so the sanitizer may drop its fake frames.
    start_switch(nullptr, s->scheduler_stack_bottom_, s->scheduler_stack_size_);
    tsan_switch(s->scheduler_tsan_fiber_);
    // Saves nothing, as this context is never resumed; the next run builds a new one on the same
    // stack.
    setcontext(&s->scheduler_context_);
}

}  // namespace tamrel::fhe::gpu::runtime::detail

#endif  // !TAMREL_REAL_CUDA
