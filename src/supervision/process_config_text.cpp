/*
 * Delegates to text_form, which builds the text from the record.
 */
#include "supervision/process_config_text.h"

#include "models/text_form.h"

std::string process_config_text(const ProcessConfig& config)
{
    return text_form(config);
}
