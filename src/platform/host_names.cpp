/*
 * Collects the machine's names from the node name and the local domain, in a fixed order with the
 * node name first; the add lambda normalises each candidate and drops empty ones and repeats.
 */
#include "platform/host_names.h"

#include <algorithm>

#include <QHostInfo>
#include <QString>

#include "platform/platform.h"

namespace platform {

std::vector<std::string> get_host_names()
{
    std::vector<std::string> names;
    const auto add = [&names](QString name) {
        name = name.trimmed().toLower();
        // A trailing dot would make "host.lan." differ from "host.lan".
        while (name.endsWith('.'))
            name.chop(1);
        const std::string text = name.toStdString();
        if (!text.empty() && std::find(names.begin(), names.end(), text) == names.end())
            names.push_back(text);
    };
    const QString node = QString::fromStdString(get_node_name());
    add(node);
    // A leading dot has no label before it, hence > 0.
    if (const auto dot = node.indexOf('.'); dot > 0)
        add(node.left(dot));
    const QString domain = QHostInfo::localDomainName();
    if (!domain.isEmpty() && !node.isEmpty() && !node.contains('.'))
        add(node + "." + domain);
    return names;
}

} // namespace platform
