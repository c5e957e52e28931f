#!/usr/bin/env bash
# The fleet monitoring kit checks clean with the tools of Prometheus and Alertmanager, and the
# rules pass their unit tests.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
kit="$top/monitoring"

promtool check config "$kit/prometheus/prometheus.yml"
promtool check rules "$kit/prometheus/rules/vudevuzerizo.rules.yml"
promtool test rules "$top/tests/monitoring/rules_test.yml"
amtool check-config "$kit/alertmanager/alertmanager.yml"
# Every alert of the rule file has unit tests.
for alert in $(sed -n 's/^ *- alert: *//p' "$kit/prometheus/rules/vudevuzerizo.rules.yml"); do
  grep -q "alertname: $alert\$" "$top/tests/monitoring/rules_test.yml" || { echo "no unit test for $alert" >&2; exit 1; }
done
/usr/bin/python3 -m json.tool "$kit/grafana/vudevuzerizo-fleet.json" >/dev/null
echo "rules test: passed"
