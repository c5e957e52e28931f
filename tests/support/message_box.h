#pragma once

#include <chrono>

#include <QString>

class ChildProgram;

// Waits until the watchdog's message box is mapped on the X display. False when it did not come.
bool wait_for_message_box(const QString& display, std::chrono::seconds timeout = std::chrono::seconds(30));

// Closes the watchdog's modal message box on the X display as a person would (focus it, press
// Return) and waits for the program to end. Retries: under load the first key press can reach
// the box before it takes input. False when the program did not end in time.

bool dismiss_message_box(const QString& display, ChildProgram& program,
                         std::chrono::seconds timeout = std::chrono::seconds(60));
