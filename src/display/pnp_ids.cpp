/*
 * Finds a manufacturer's name by scanning a tab-separated table from the top.
 */
#include "display/pnp_ids.h"

#include <fstream>

std::string pnp_manufacturer_name(std::string_view id, const std::filesystem::path& table)
{
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        // The length test comes first, so that reading the character after the ID stays in range.
        if (line.size() <= id.size() + 1 || line.compare(0, id.size(), id) != 0 || line[id.size()] != '\t')
            continue;
        std::string name = line.substr(id.size() + 1);
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        // A blank name does not end the search.
        if (!name.empty())
            return name;
    }
    return std::string(id);
}
