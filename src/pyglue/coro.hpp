// C++20 coroutines that Python and asyncio drive as ordinary coroutine objects.
//
//   pyglue::Coro body(pyglue::Ref module, pyglue::Ref self) {   // parameters by value only
//       pyglue::Ref v = co_await some_awaitable;                // any Python awaitable
//       pyglue::Ref w = co_await other_body(module, self);      // a nested C++ coroutine
//       co_return pyglue::none();
//   }
//   cls.coroutine_method<pyglue::no_params, body>("connect", doc);   // `async def connect(self)`
//
// Calling a Coro function runs nothing (like calling an `async def`); the frame starts when the
// Python object made by wrap_coroutine() is first sent to. Each `co_await` delegates to the
// awaitable's iterator with yield-from semantics: what it yields goes out to the event loop, its
// return value or exception resumes the frame, and throw()/close() (cancellation) reach it first.
//
// Rules:
// - Parameters by value (Ref, std::string, numbers). Reference parameters dangle after the first
//   suspension. By-value Ref parameters are visible to the garbage collector; locals are not, so
//   keep cycle-prone references (self, callbacks, the loop) as parameters.
// - `catch (Error&)` means `except Exception:`; never swallow BaseError (CancelledError,
//   GeneratorExit) without rethrowing.
// - No co_await inside a catch block: capture, leave the handler, then await.
// - Everything here needs the GIL, including destroying a Coro.
#pragma once
#include "error.hpp"

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace pyglue {

// The result of try_await(): `value` on success, else `error` holds an Exception instance.
// BaseExceptions (CancelledError, GeneratorExit, KeyboardInterrupt...) are still thrown.
struct Outcome {
    Ref value;
    Ref error;
    bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return !error; }
};

namespace detail {

// What the driver (coro.cpp) and the awaiters share with a frame.
struct PromiseBase {
    PyObject* owner = nullptr;     // the Python coroutine object that owns the frame (borrowed)
    Ref inbox_value;               // what the frame is resumed with: a value...
    Ref inbox_error;               // ...or an exception instance to raise at the await point
    Ref delegate;                  // set by an awaiter that suspended: the iterator awaited...
    Ref yielded;                   // ...and what it yielded first, to pass out to the event loop
    Ref result;                    // co_return value
    Ref error;                     // exception that ended the body
    Ref* const* params = nullptr;  // by-value Ref parameters of the frame, for tp_traverse
    size_t nparams = 0;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_value(Ref v) noexcept { result = std::move(v); }
    void unhandled_exception() noexcept;

    // Frames are small and short-lived: Python's allocator is faster than operator new for them.
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;
};

template <class... Args>
struct Promise;

}  // namespace detail

// The return type of a C++ coroutine function. Owns the unstarted frame until wrap_coroutine()
// hands it to a Python coroutine object; destroying an unwrapped Coro destroys the frame.
class [[nodiscard]] Coro {
public:
    Coro() noexcept = default;
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, nullptr)), p_(std::exchange(o.p_, nullptr)) {}
    Coro& operator=(Coro&& o) noexcept {
        Coro(std::move(o)).swap(*this);
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    void swap(Coro& o) noexcept {
        std::swap(h_, o.h_);
        std::swap(p_, o.p_);
    }
    explicit operator bool() const noexcept { return static_cast<bool>(h_); }

    // Gives up ownership of the frame (used by the wrapper).
    std::coroutine_handle<> release_handle() noexcept { return std::exchange(h_, nullptr); }
    detail::PromiseBase* promise() const noexcept { return p_; }

private:
    template <class... Args>
    friend struct detail::Promise;
    Coro(std::coroutine_handle<> h, detail::PromiseBase* p) noexcept : h_(h), p_(p) {}
    std::coroutine_handle<> h_;
    detail::PromiseBase* p_ = nullptr;
};

// Wraps a coroutine into the module's Python coroutine type. `name` and `qualname` must be
// string literals (they are kept as pointers and turned into str only when asked for).
Ref wrap_coroutine(PyObject* module, Coro&& coro, const char* name, const char* qualname);
// The same with the names as str objects, e.g. those of the method that made the coroutine.
Ref wrap_coroutine(PyObject* module, Coro&& coro, PyObject* name, PyObject* qualname);

namespace detail {

// Base of every awaiter the bridge accepts. Holds the awaitable until the promise prepares it
// (resolving its iterator as the `await` expression does), then drives it: the first send happens
// in await_suspend, so an awaitable that completes at once never leaves the frame.
class Awaiter {
public:
    explicit Awaiter(Ref awaitable) noexcept : iter_(std::move(awaitable)) {}
    explicit Awaiter(Coro&& coro) noexcept : coro_(std::move(coro)) {}
    Awaiter(Awaiter&&) noexcept = default;
    Awaiter& operator=(Awaiter&&) = delete;

    void prepare(PromiseBase& promise);  // throws at the co_await site ("can't be awaited", ...)
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>) noexcept;
    Ref await_resume() {
        if (promise_->inbox_error) raise(std::move(promise_->inbox_error));
        return std::move(promise_->inbox_value);
    }

protected:
    PromiseBase* promise_ = nullptr;
    Ref iter_;
    Coro coro_;
};

// try_await(): Exception subclasses come back in Outcome::error instead of being thrown.
class TryAwaiter : public Awaiter {
public:
    using Awaiter::Awaiter;
    Outcome await_resume();
};

// AsyncIter::next(): StopAsyncIteration ends the loop with nullopt.
class NextAwaiter : public Awaiter {
public:
    using Awaiter::Awaiter;
    std::optional<Ref> await_resume();
};

// AsyncWith::exit(): awaits __aexit__ and rethrows the body's exception unless it was suppressed.
class ExitAwaiter : public Awaiter {
public:
    ExitAwaiter(Ref awaitable, std::exception_ptr failure, Ref exc) noexcept
        : Awaiter(std::move(awaitable)), failure_(std::move(failure)), exc_(std::move(exc)) {}
    // True when __aexit__ suppressed the exception.
    bool await_resume();

private:
    std::exception_ptr failure_;
    Ref exc_;  // the failure as shown to __aexit__ (becomes __context__ of an error from __aexit__)
};

template <class T>
constexpr bool is_ref_reference = std::is_reference_v<T> && std::is_same_v<std::remove_cvref_t<T>, Ref>;

template <class... Args>
struct Promise final : PromiseBase {
    static_assert(!(is_ref_reference<Args> || ...),
                  "pass Ref parameters of a coroutine by value: a reference dangles after the first suspension");
    static constexpr size_t ref_count = (0 + ... + (std::is_same_v<Args, Ref> ? 1 : 0));

    // The frame's parameters, as lvalues. For a lambda, GCC passes the closure object first and Clang does not,
    // so the constructor takes what it is given; the Ref parameters are the same either way.
    template <class... Params>
    explicit Promise(Params&... args) noexcept {
        static_assert((0 + ... + (std::is_same_v<std::remove_cv_t<Params>, Ref> ? 1 : 0)) == ref_count);
        size_t i = 0;
        auto record = [&](auto& a) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a)>, Ref>) refs_[i++] = &a;
        };
        (record(args), ...);
        params = refs_.data();
        nparams = ref_count;
    }

    Coro get_return_object() noexcept {
        return Coro(std::coroutine_handle<Promise>::from_promise(*this), static_cast<PromiseBase*>(this));
    }

    // The gate of co_await: Python awaitables, nested C++ coroutines and the bridge's own awaiters.
    Awaiter await_transform(const Ref& awaitable) {
        Awaiter a(awaitable);
        a.prepare(*this);
        return a;
    }
    Awaiter await_transform(Coro&& coro) {
        Awaiter a(std::move(coro));
        a.prepare(*this);
        return a;
    }
    template <class A>
        requires std::is_base_of_v<Awaiter, A> && (!std::is_reference_v<A>)
    A await_transform(A&& a) {
        a.prepare(*this);
        return std::move(a);
    }
    // Nothing else is accepted (a foreign awaiter would suspend the frame without giving the
    // driver something to delegate to): such a co_await does not compile.

private:
    std::array<Ref*, ref_count> refs_{};
};

}  // namespace detail

// Awaits `awaitable` without throwing Exception subclasses: `Outcome o = co_await try_await(x);`
inline detail::TryAwaiter try_await(const Ref& awaitable) { return detail::TryAwaiter(awaitable); }
inline detail::TryAwaiter try_await(Coro&& coro) { return detail::TryAwaiter(std::move(coro)); }

// `async with manager as value:` written inline:
//   AsyncWith cm(manager);
//   Ref value = co_await cm.enter();
//   std::exception_ptr failure;
//   try { ... } catch (...) { failure = std::current_exception(); }
//   co_await cm.exit(failure);   // calls __aexit__, rethrows failure unless suppressed
// Never co_return/break out of the try: that skips __aexit__ (use async_with() below for that).
class AsyncWith {
public:
    // Looks up __aenter__ and __aexit__ on the type, as `async with` does.
    explicit AsyncWith(const Ref& manager);
    detail::Awaiter enter();
    detail::ExitAwaiter exit(std::exception_ptr failure);

private:
    Ref manager_;
    Ref aenter_;
    Ref aexit_;
};

// `async for item in iterable:` as `while (std::optional<Ref> item = co_await it.next()) {...}`.
class AsyncIter {
public:
    explicit AsyncIter(const Ref& iterable);  // calls __aiter__
    detail::NextAwaiter next();               // awaits __anext__(); nullopt at StopAsyncIteration
    const Ref& iterator() const noexcept { return iter_; }

private:
    Ref iter_;
};

// `async with manager as value: return await body(value)`, for bodies that need early exits.
// `body` is a callable `Coro(Ref value)`, taken by value so that it outlives its own coroutine.
// Returns the body's result, or None when __aexit__ suppressed its exception.
template <class Body>
Coro async_with(Ref manager, Body body) {
    AsyncWith cm(manager);
    Ref entered = co_await cm.enter();
    Ref result;
    std::exception_ptr failure;
    try {
        result = co_await body(std::move(entered));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await cm.exit(failure);
    co_return result ? std::move(result) : none();
}

}  // namespace pyglue

template <class... Args>
struct std::coroutine_traits<pyglue::Coro, Args...> {
    using promise_type = pyglue::detail::Promise<Args...>;
};
