// The process entry and the command line.
#pragma once

namespace tarn::app {

// Builds the runtime, runs the command line on it and returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace tarn::app
