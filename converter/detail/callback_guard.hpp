#pragma once

#include <exception>
#include <utility>

namespace detail {

// Carries an exception thrown inside a callback across the C library that called it: the callback
// returns the library's failure value instead, and the exception is thrown again once the library
// call has returned. Unwinding through the library's own frames would leave its state undefined.
class callback_guard {
public:
    // Runs an action that returns the library's status, giving `failure` when it throws.
    template <class F, class R>
    auto run(F&& action, R failure) noexcept -> decltype(action()) {
        try {
            return std::forward<F>(action)();
        } catch (...) {
            if (!error_) error_ = std::current_exception();
            return failure;
        }
    }

    // Runs an action whose failure the library cannot be told of.
    template <class F>
    void run(F&& action) noexcept {
        try {
            std::forward<F>(action)();
        } catch (...) {
            if (!error_) error_ = std::current_exception();
        }
    }

    // Throws the exception kept from a callback, if there is one.
    void rethrow() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::exception_ptr error_;
};

}  // namespace detail
