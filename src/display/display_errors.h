#pragma once

#include "models/errors.h"

// A rotation that was refused (no such display) or that the rotation tool failed.
WD_DECLARE_ERROR_KIND(RotationRequestError);

// A display tool that did not end within its time limit and was killed. A RuntimeError, so that
// whoever handles a tool that cannot be run handles this too.
class ToolTimeoutError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* kind() const noexcept override { return "ToolTimeoutError"; }
};
