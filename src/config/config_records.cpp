#include "config/config_records.h"

bool is_secret_variable(std::string_view name)
{
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const char* word : {"PASSWORD", "TOKEN", "SECRET", "KEY"})
        if (upper.find(word) != std::string::npos)
            return true;
    return false;
}
