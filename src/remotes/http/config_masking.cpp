#include "remotes/http/config_masking.h"

#include "models/json_writer.h"

std::string mask_config_secrets(const WatchdogConfig& config)
{
    return to_json(with_secrets_masked(config));
}
