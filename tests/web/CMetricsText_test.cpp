/*
 * Adds a gauge and a counter and compares the whole text, so call order, line order and line ends
 * all count; 12345678901 does not fit in 32 bits, so a narrower counter would print another
 * number.
 */
#include "web/CMetricsText.h"

#include <gtest/gtest.h>

namespace {

TEST(MetricsText, EachNumberHasItsHelpAndTypeLines) {
    CMetricsText m;
    m.Gauge("corvane_clients_connected", "clients connected now", 3);
    m.Counter("corvane_connections_total", "connections accepted since start", 12345678901ull);
    EXPECT_EQ(m.Text(),
              "# HELP corvane_clients_connected clients connected now\n"
              "# TYPE corvane_clients_connected gauge\n"
              "corvane_clients_connected 3\n"
              "# HELP corvane_connections_total connections accepted since start\n"
              "# TYPE corvane_connections_total counter\n"
              "corvane_connections_total 12345678901\n");
}

}  // namespace
