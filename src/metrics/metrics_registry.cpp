#include "metrics/metrics_registry.h"

namespace metrics {

std::shared_ptr<prometheus::Registry> registry()
{
    static const auto instance = std::make_shared<prometheus::Registry>();
    return instance;
}

} // namespace metrics
