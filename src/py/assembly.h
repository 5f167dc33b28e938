// Feeding a producer's items to what a method builds from them: a fetch
// method's result (FetchAssembly) or a procedure call's ProcResult
// (ProcAssembly). An assembly takes items with add(item, producer), true
// once the outcome is known, and gives it with outcome(): a new reference,
// or nullptr with the exception set.
#pragma once

#include "py/pyref.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/options.h"
#include "core/producer.h"
#include "py/call.h"

namespace vantorel::py {

// On the calling thread of a BlockingEngine: waits for each item without
// the lock and adds it with the lock.
template <class Assembly>
PyObject* assemble_here(RowProducer& producer, Assembly& assembly) {
    for (;;) {
        RowProducer::Item item = without_gil([&] { return producer.wait_take(); });
        if (assembly.add(item, producer)) return assembly.outcome();
    }
}

// For a Db2iEngine call: every step runs on the event loop's thread, takes
// the items that have arrived and adds them; an empty producer calls for
// the next step when an item comes. The steps read the future's state
// before taking anything, so a cancelled call only drains its statement.
// The assembly is made as Assembly(arg, options).
template <class Assembly, class Arg>
class AsyncAssembly : public std::enable_shared_from_this<AsyncAssembly<Assembly, Arg>> {
public:
    AsyncAssembly(std::shared_ptr<Call> call, Arg arg, const vantorel::EngineOptions& options)
        : call_(std::move(call)), arg_(std::move(arg)), options_(options) {}

    // Runtime thread: the statement ran; its producer fetches already.
    void attach(std::shared_ptr<RowProducer> producer) {
        producer_ = std::move(producer);
        schedule();
    }

private:
    void schedule() {
        call_->post([self = this->shared_from_this()](Call& call) { self->step(call); },
                    [self = this->shared_from_this()] { self->abandon(); });
    }

    // The loop is gone: the statement still runs to its end, unread.
    void abandon() { producer_->drain(); }

    void step(Call& call) {
        try {
            take_items(call);
        } catch (...) {
            // The call fails with this; the statement still runs to its end.
            producer_->drain();
            assembly_.reset();
            throw;
        }
    }

    void take_items(Call& call) {
        if (call.settled()) {
            // Cancelled: the statement runs to its end; its rows are dropped.
            producer_->drain();
            assembly_.reset();
            return;
        }
        if (!assembly_) assembly_.emplace(arg_, options_);
        for (;;) {
            // The armed listener is what keeps this call alive until the
            // next item; the producer lets go of it when it fires.
            std::optional<RowProducer::Item> item =
                producer_->take_or_listen([self = this->shared_from_this()] { self->schedule(); });
            if (!item) return;
            if (assembly_->add(*item, *producer_)) {
                Ref value = Ref::steal(assembly_->outcome());
                assembly_.reset();
                return call.resolve(std::move(value));
            }
        }
    }

    std::shared_ptr<Call> call_;
    Arg arg_;
    vantorel::EngineOptions options_;
    std::shared_ptr<RowProducer> producer_;
    LockBound<Assembly> assembly_;  // touched on the loop's thread only
};

}  // namespace vantorel::py
