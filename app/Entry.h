#pragma once

// The process entry: start the application, create the main window, run. Returns 0 always,
// whatever happened; the command line is never looked at.
int KadrelMain(int argc, char** argv);
