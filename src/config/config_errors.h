#pragma once

#include "models/errors.h"

// The configuration file cannot be found.
WD_DECLARE_ERROR_KIND(ConfigError);
// The text is not well-formed YAML, holds a second document or an application tag; the message
// names the line and column.
WD_DECLARE_ERROR_KIND(YAMLError);
// The document does not validate; the message lists every offending value with its path.
WD_DECLARE_ERROR_KIND(ValidationError);
