#pragma once

#include "models/errors.h"

// A rotation that was refused (no such display) or that the rotation tool failed.
WD_DECLARE_ERROR_KIND(RotationRequestError);
