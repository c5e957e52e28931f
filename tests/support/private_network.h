#pragma once

// The watchdog's single-instance lock and its ports belong to a network namespace. As root a test
// process takes one of its own (loopback up), so a watchdog already running on the machine, or
// tests run side by side, cannot collide with it. Elsewhere the tests share the machine's network.
// Call it first in main: threads keep the namespace they were created in.
void enter_private_network();
