// Writes the demo project: make_demo_project DIR [SECONDS] [RATE] [TAPS]
#include <cstdio>
#include <cstdlib>

#include "demo_project.h"

// Turns the command line into one write_demo_project() call; a number that does not parse reads as
// 0, which for TAPS is raised to 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_demo_project DIR [SECONDS] [RATE] [TAPS]\n");
        return 2;
    }
    double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    long rate = argc > 3 ? std::atol(argv[3]) : 44100;
    int taps = argc > 4 ? std::atoi(argv[4]) : 4;
    varnel::demo::write_demo_project(argv[1], rate, seconds, taps < 1 ? 1 : taps);
    return 0;
}
