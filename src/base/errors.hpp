// Internal failures: a broken invariant inside a calculator or the engine.
// They unwind to the Python entry point and are raised there as the
// module's InternalFailure exception (derived from BaseException).
#pragma once

#include <stdexcept>
#include <string>

namespace varlind {

struct InternalError : std::runtime_error {
    explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace varlind
