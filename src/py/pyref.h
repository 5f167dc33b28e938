// The owners of Python references, and the only ways the interpreter lock
// is let go and taken back. Operation code never calls Py_DECREF by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>

namespace vantorel::py {

// Runs `drop`, which releases Python references, with the lock: here when
// this thread holds it, otherwise on the hand-off thread; once the
// interpreter is exiting not at all, and what it holds is leaked.
void drop_with_lock(std::move_only_function<void()> drop) noexcept;

// For threads that hold the lock (Python threads, the hand-off thread).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    Ref clone() const noexcept { return borrow(object_); }
    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller (e.g. as a return value to CPython).
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset() noexcept { Py_CLEAR(object_); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference held by an object that may be dropped on any thread (a call
// shared with runtime threads). Dropped with the lock, at once where it is
// held, otherwise on the hand-off thread; leaked once the interpreter is
// exiting, since nothing outside a Python thread takes the lock then.
class SharedRef {
public:
    SharedRef() noexcept = default;
    explicit SharedRef(Ref ref) noexcept : object_(ref.release()) {}
    SharedRef(SharedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    SharedRef& operator=(SharedRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    SharedRef(const SharedRef&) = delete;
    SharedRef& operator=(const SharedRef&) = delete;
    ~SharedRef() { reset(); }

    PyObject* get() const noexcept { return object_; }
    // Caller holds the lock.
    Ref take() noexcept { return Ref::steal(std::exchange(object_, nullptr)); }
    void reset() noexcept;

private:
    PyObject* object_ = nullptr;
};

// A C++ object that holds Python references (a row converter, a list being
// built), owned by something any thread may drop: destroyed with the lock,
// as SharedRef releases its reference.
template <class T>
class LockBound {
public:
    LockBound() noexcept = default;
    LockBound(LockBound&& other) noexcept = default;
    LockBound& operator=(LockBound&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::move(other.object_);
        }
        return *this;
    }
    ~LockBound() { reset(); }

    // Lock held.
    template <class... Args>
    T& emplace(Args&&... args) {
        reset();
        object_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *object_;
    }
    T* get() const noexcept { return object_.get(); }
    T* operator->() const noexcept { return object_.get(); }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return static_cast<bool>(object_); }

    void reset() noexcept {
        if (!object_) return;
        drop_with_lock([object = std::move(object_)]() mutable { object.reset(); });
    }

private:
    std::unique_ptr<T> object_;
};

// Takes the lock back after a wait. The one place a thread re-takes it: a
// thread that comes back while the interpreter finalizes is ended by CPython
// with a forced unwind; it is parked here instead, before any destructor of
// the caller's frames could touch a Python object without the lock.
inline void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

// Runs fn without the lock (a wait, a blocking call) and takes it back.
template <class F>
decltype(auto) without_gil(F&& fn) {
    struct Restore {
        PyThreadState* state;
        ~Restore() { restore_thread(state); }
    } restore{PyEval_SaveThread()};
    return std::forward<F>(fn)();
}

}  // namespace vantorel::py
