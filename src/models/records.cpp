#include "models/json_writer.h"
