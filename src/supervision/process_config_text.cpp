/*
 * Masks the secrets first, so the text never holds them.
 */
#include "supervision/process_config_text.h"

#include "config/secret_masking.h"
#include "models/text_form.h"

std::string process_config_text(const ProcessConfig& config)
{
    return text_form(with_secrets_masked(config));
}
